# Turns INPUT, any file, into a C++ source OUTPUT defining
# std::string_view meshval::FUNCTION() over its bytes, declared in HEADER,
# followed by the definitions in EXTRA, when given.
# So data the service needs (the catalog) is compiled into the binary and no
# file is read at run time.
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){32})" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp"
  "#include \"${HEADER}\"\n"
  "namespace meshval {\n"
  "namespace { const char bytes[] = {\n${bytes}'\\0'}; }\n"
  "std::string_view ${FUNCTION}() { return {bytes, ${size}}; }\n"
  "${EXTRA}"
  "}  // namespace meshval\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
