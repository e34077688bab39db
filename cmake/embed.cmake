# Turns INPUT, the page's markup, into a C++ source defining meshval::index_html().
# Each <link rel="stylesheet" href="F"> in it becomes a <style> with the text of F,
# and the scripts named by <script src="F"></script> become one <script> where the
# first of them stood, in their order (F relative to INPUT). So "/" serves the
# whole page as one document that asks its server for nothing more.
file(READ "${INPUT}" html)
get_filename_component(dir "${INPUT}" DIRECTORY)

function(read_part tag close out)
  string(REGEX REPLACE "^.*(href|src)=\"([^\"]+)\".*$" "\\2" name "${tag}")
  file(READ "${dir}/${name}" text)
  string(FIND "${text}" "${close}" inner)
  if(NOT inner EQUAL -1)
    message(FATAL_ERROR "${name} holds ${close} and cannot be inlined")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

string(REGEX MATCHALL "<link rel=\"stylesheet\" href=\"[^\"]+\">" links "${html}")
foreach(tag IN LISTS links)
  read_part("${tag}" "</style>" text)
  string(REPLACE "${tag}" "<style>\n${text}</style>" html "${html}")
endforeach()

string(REGEX MATCHALL "<script src=\"[^\"]+\"></script>\n?" scripts "${html}")
set(joined "")
foreach(tag IN LISTS scripts)
  read_part("${tag}" "</script>" text)
  string(APPEND joined "${text}")
endforeach()
set(first TRUE)
foreach(tag IN LISTS scripts)
  if(first)
    string(REPLACE "${tag}" "<script>\n${joined}</script>\n" html "${html}")
    set(first FALSE)
  else()
    string(REPLACE "${tag}" "" html "${html}")
  endif()
endforeach()

file(WRITE "${OUTPUT}.html" "${html}")
file(READ "${OUTPUT}.html" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "#include \"web/page.h\"\n"
  "namespace meshval {\n"
  "namespace { const char page[] = {\n${bytes}'\\0'}; }\n"
  "std::string_view index_html() { return {page, ${size}}; }\n"
  "}  // namespace meshval\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
