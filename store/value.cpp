/*
 * Turns stored values into report text and keys project rows by that same text, so the display
 * form also decides which names count as equal.
 */
#include "store/value.h"

#include <charconv>

namespace meshval {

namespace {

std::string real_text(double d) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    // "inf" and "nan" both contain an "n", so the search below leaves them without a ".0".
    std::string text(buf, ec == std::errc{} ? end : buf);
    // A whole-valued real still reads as a real, as SQLite and users write it.
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string display_text(const Value& v) {
    struct {
        std::string operator()(std::monostate) const { return "None"; }
        std::string operator()(std::int64_t i) const { return std::to_string(i); }
        std::string operator()(double d) const { return real_text(d); }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Blob& b) const { return b.bytes; }
    } visitor;
    return std::visit(visitor, v);
}

ProjectInfo by_display_name(const ProjectRows& rows) {
    ProjectInfo info;
    // Names that display alike share a key: integer 1 and text "1" become one entry holding the
    // later row's value.
    for (const auto& row : rows) info[display_text(row.name)] = row.value;
    return info;
}

}  // namespace meshval
