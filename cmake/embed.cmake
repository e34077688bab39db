# Turns INPUT, the page's markup, into a C++ source defining meshval::index_html().
# Each <link rel="stylesheet" href="F"> in it becomes a <style> with the text of F,
# and its one <script type="module" src="F"></script> becomes one inline module
# script holding F and every module it imports (F relative to INPUT). So "/"
# serves the whole page as one document that asks its server for nothing more,
# and a slow link pays no round trip for each level of imports.
#
# The modules are joined in the order a browser would run them (each after
# the modules it imports, in the order it imports them), their import
# statements taken out and their `export` keywords dropped: one scope then
# holds every module's top-level names, so the build stops on a name declared
# at the top of two modules, on an import of a file that is not there or of a
# name its module does not export, and on any import or export form it does
# not join. A module declares one top-level name a statement, so that each is seen.
#
# It also defines index_script_sources() and index_style_sources(): each
# inline part's SHA-256 as a source of the page's Content-Security-Policy,
# so that the browser runs the page's own script and style and nothing else.
file(READ "${INPUT}" html)
cmake_policy(VERSION 3.20)
get_filename_component(dir "${INPUT}" DIRECTORY)

function(read_part name close out)
  file(READ "${dir}/${name}" text)
  string(FIND "${text}" "${close}" inner)
  if(NOT inner EQUAL -1)
    message(FATAL_ERROR "${name} holds ${close} and cannot be inlined")
  endif()
  # The browser hashes the text as it parsed it, carriage returns dropped.
  string(FIND "${text}" "\r" cr)
  if(NOT cr EQUAL -1)
    message(FATAL_ERROR "${name} holds a carriage return, which would leave its hash in the page's policy wrong")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# An inline part's text as a Content-Security-Policy source: 'sha256-' and
# the base64 of its SHA-256, appended to the list `out` names.
function(add_policy_source text out)
  string(SHA256 hex "${text}")
  set(alphabet "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")
  set(base64 "")
  foreach(at RANGE 0 63 6)   # 32 bytes: ten groups of three, then one of two
    string(SUBSTRING "${hex}" ${at} 6 group)
    string(LENGTH "${group}" digits)
    string(SUBSTRING "${group}00000" 0 6 padded)
    math(EXPR bits "0x${padded}")
    math(EXPR chars "(${digits} * 2 + 2) / 3")
    foreach(shift 18 12 6 0)
      if(chars GREATER 0)
        math(EXPR index "(${bits} >> ${shift}) & 63")
        string(SUBSTRING "${alphabet}" ${index} 1 c)
        string(APPEND base64 "${c}")
        math(EXPR chars "${chars} - 1")
      else()
        string(APPEND base64 "=")
      endif()
    endforeach()
  endforeach()
  set(sources ${${out}} "'sha256-${base64}'")
  set(${out} "${sources}" PARENT_SCOPE)
endfunction()

set(style_sources "")
string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[^\"]+\">" links "${html}")
foreach(tag IN LISTS links)
  string(REGEX REPLACE "^.*href=\"([^\"]+)\".*$" "\\1" name "${tag}")
  read_part("${name}" "</style>" text)
  string(REPLACE "${tag}" "<style>\n${text}</style>" html "${html}")
  add_policy_source("\n${text}" style_sources)
endforeach()

set(ident "[A-Za-z_$][A-Za-z0-9_$]*")
set(declaration "\n(export )?(async )?(function[*]?|const|let|var|class) ${ident}")

# Appends the module `name` (a path relative to INPUT's folder), after the
# modules it imports, to the global property page_joined.
function(join_module name)
  get_property(seen GLOBAL PROPERTY page_seen)
  if(name IN_LIST seen)
    return()   # joined already, or being joined: an import cycle
  endif()
  set_property(GLOBAL APPEND PROPERTY page_seen "${name}")
  read_part("${name}" "</script>" text)
  set(text "\n${text}")
  get_filename_component(folder "${name}" DIRECTORY)

  # Its top-level names, each declared in one module only, and the ones it exports.
  string(REGEX MATCHALL "\n(export )?(const|let|var) [[{]" destructured "${text}")
  if(destructured)
    message(FATAL_ERROR "${name}: declare top-level names one by one, not by destructuring")
  endif()
  string(REGEX MATCHALL "${declaration}" declared "${text}")
  foreach(d IN LISTS declared)
    string(REGEX REPLACE "^.* (${ident})$" "\\1" n "${d}")
    get_property(owner GLOBAL PROPERTY "page_owner_${n}")
    if(owner)
      message(FATAL_ERROR "${n} is declared at the top of both ${owner} and ${name}: one scope holds the joined modules")
    endif()
    set_property(GLOBAL PROPERTY "page_owner_${n}" "${name}")
    if(d MATCHES "^\nexport ")
      set_property(GLOBAL APPEND PROPERTY "page_exports_${name}" "${n}")
    endif()
  endforeach()

  # The modules it imports come first, and must export what it takes from them.
  string(REGEX MATCHALL "\nimport (\\{[^}]*\\} from )?'[^']*'" imports "${text}")
  foreach(statement IN LISTS imports)
    string(REGEX REPLACE "^.*'([^']*)'$" "\\1" from "${statement}")
    if(NOT from MATCHES "^\\./[^/]+\\.js$")
      message(FATAL_ERROR "${name} imports '${from}': only a module of the same folder, as './name.js', is joined")
    endif()
    string(REGEX REPLACE "^\\./" "" from "${from}")
    if(folder)
      set(from "${folder}/${from}")
    endif()
    if(NOT EXISTS "${dir}/${from}")
      message(FATAL_ERROR "${name} imports ${from}, which is not there")
    endif()
    join_module("${from}")
    get_property(exported GLOBAL PROPERTY "page_exports_${from}")
    string(REGEX MATCH "\\{[^}]*\\}" names "${statement}")
    string(REGEX REPLACE "[{}\n ]" "" names "${names}")
    string(REPLACE "," ";" names "${names}")
    foreach(n IN LISTS names)
      if(NOT n MATCHES "^${ident}$")
        message(FATAL_ERROR "${name} imports '${n}' from ${from}: only plain names are joined")
      endif()
      if(NOT n IN_LIST exported)
        message(FATAL_ERROR "${name} imports ${n} from ${from}, which does not export it")
      endif()
    endforeach()
  endforeach()

  string(REGEX REPLACE "\nimport (\\{[^}]*\\} from )?'[^']*';" "\n" text "${text}")
  string(REGEX REPLACE "${declaration}" "" undeclared "${text}")
  string(REGEX MATCH "\nexport [^\n]*" left "${undeclared}")
  string(REPLACE "\nexport " "\n" text "${text}")
  if(NOT left)
    string(REGEX MATCH "\nimport[^\n]*" left "${text}")
  endif()
  if(left)
    string(STRIP "${left}" left)
    message(FATAL_ERROR "${name}: `${left}` is a form of import or export the build does not join")
  endif()
  set_property(GLOBAL APPEND_STRING PROPERTY page_joined "// ${name}${text}")
endfunction()

string(REGEX MATCHALL "<script[^>]*>" scripts "${html}")
list(LENGTH scripts script_count)
string(REGEX MATCH "<script type=\"module\" src=\"([^\"]+)\"></script>" entry "${html}")
if(NOT script_count EQUAL 1 OR NOT entry)
  message(FATAL_ERROR "${INPUT} must name one script, its entry module: <script type=\"module\" src=\"...\"></script>")
endif()
join_module("${CMAKE_MATCH_1}")
get_property(joined GLOBAL PROPERTY page_joined)
string(REPLACE "${entry}" "<script type=\"module\">\n${joined}</script>" html "${html}")
set(script_sources "")
add_policy_source("\n${joined}" script_sources)
string(REPLACE ";" " " script_sources "${script_sources}")
string(REPLACE ";" " " style_sources "${style_sources}")

file(WRITE "${OUTPUT}.html" "${html}")
set(INPUT "${OUTPUT}.html")
set(HEADER web/page.h)
set(FUNCTION index_html)
string(CONCAT EXTRA "std::string_view index_script_sources() { return \"${script_sources}\"; }\n"
          "std::string_view index_style_sources() { return \"${style_sources}\"; }\n")
include("${CMAKE_CURRENT_LIST_DIR}/embed_file.cmake")
