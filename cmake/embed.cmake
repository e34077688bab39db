# Turns INPUT into a C++ source defining meshval::index_html() over its bytes.
file(READ "${INPUT}" hex HEX)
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
