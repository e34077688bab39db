/*
 * Converts between JSON values and the values the store keeps, and answers small questions about
 * body fields and text. Both directions refuse by exception rather than alter a value:
 * stored_value throws std::invalid_argument for JSON it cannot store, and to_json throws
 * std::runtime_error for a stored value JSON cannot carry. Text on its way out passes through
 * json_text, whose check rests on sequence_at, as does the repair in valid_utf8. shown_result,
 * status_counts and json_key build on to_json, so one unreadable value ends the whole conversion.
 */
#include "values.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "api/wire.h"

namespace meshval {

using nlohmann::json;

namespace {

// The length of the UTF-8 sequence at `at`, or 0 when none starts there.
std::size_t sequence_at(std::string_view text, std::size_t at) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass the ASCII test below
    // without this cast.
    unsigned char c = static_cast<unsigned char>(text[at]);
    std::size_t extra;
    char32_t code;
    if (c < 0x80) return 1;
    if ((c & 0xE0) == 0xC0) { extra = 1; code = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { extra = 2; code = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { extra = 3; code = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is refused before its bytes are read: a three-byte
    // lead with two bytes left gives 2 <= 2.
    if (text.size() - at <= extra) return 0;
    for (std::size_t k = 1; k <= extra; ++k) {
        unsigned char next = static_cast<unsigned char>(text[at + k]);
        if ((next & 0xC0) != 0x80) return 0;
        // Each following byte adds six bits: C3 A9 starts as 0x03 and becomes 0xE9.
        code = (code << 6) | (next & 0x3F);
    }
    // Indexed by `extra`, this refuses codes written longer than needed: C0 80 decodes to 0, below
    // 0x80. Surrogates, such as ED A0 80 (0xD800), are refused too.
    static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return extra + 1;
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0, length; i < text.size(); i += length)
        if ((length = sequence_at(text, i)) == 0) return false;
    return true;
}

}  // namespace

Value stored_value(const json& value, const char* field) {
    switch (value.type()) {
    case json::value_t::null: return std::monostate{};
    case json::value_t::boolean: return std::int64_t(value.get<bool>() ? 1 : 0);
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::number_unsigned:
        // The parser gives whole numbers without a minus sign as unsigned, so a plain 5 comes
        // here; 9223372036854775807 is the largest stored, and one more falls through to the
        // refusal.
        if (value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return value.get<std::int64_t>();
        [[fallthrough]];
    case json::value_t::binary:   // how the body reader keeps integers too large for any type
        throw std::invalid_argument(std::string("Field '") + field +
                                    "' holds a whole number outside the 64-bit range");
    case json::value_t::array:
    case json::value_t::object:
        throw std::invalid_argument(std::string("Field '") + field + "' is an " + value.type_name() +
                                    ", which cannot be stored");
    case json::value_t::discarded: break;
    }
    throw std::invalid_argument(std::string("Field '") + field + "' cannot be stored");
}

// Only an uploaded file can hold values without a JSON form; they end the
// read with a message instead of a broken reply.
const std::string& json_text(const std::string& text, const char* column) {
    if (!is_valid_utf8(text))
        throw std::runtime_error(std::string("Column '") + column + "' holds text that is not valid UTF-8");
    // This is the caller's own string, not a copy, so the reference lasts only as long as that
    // string.
    return text;
}

json to_json(const Value& value, const char* column) {
    struct {
        const char* column;
        json operator()(std::monostate) const { return nullptr; }
        json operator()(std::int64_t i) const { return i; }
        // dump() later writes a NaN or an infinity as null.
        json operator()(double d) const { return d; }
        json operator()(const std::string& s) const { return json_text(s, column); }
        json operator()(const Blob&) const {
            throw std::runtime_error(std::string("Column '") + column +
                                     "' holds binary data, which has no JSON form");
        }
    } visitor{column};
    return std::visit(visitor, value);
}

// After a bad byte, reading resumes at the very next one, so "a" followed by the cut-off E2 82
// yields "a" and two U+FFFD.
std::string valid_utf8(std::string_view text) {
    std::string valid;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t length = sequence_at(text, i);
        if (length == 0) {
            valid += "\xEF\xBF\xBD";
            ++i;
        } else {
            valid.append(text.substr(i, length));
            i += length;
        }
    }
    return valid;
}

// Counts the bytes that do not continue a sequence, so C3 A9 is one character; the count holds
// only for valid UTF-8.
std::size_t characters(const std::string& text) {
    return std::size_t(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// find() gives end() for a body that is not an object, so an array or a bare text reads as having
// no fields.
json field_of(const json& body, const char* name) {
    auto it = body.find(name);
    return it == body.end() ? json() : *it;
}

bool missing(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return !value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>() == 0.0;
    // json::empty() is false for every primitive, so text is asked directly.
    case json::value_t::string: return value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return value.empty();
    // Binary, an integer too large for any type, counts as present, which leaves its refusal to
    // stored_value.
    default: return false;
    }
}

json shown_result(const Result& result) {
    return {{field::status, to_json(result.status, field::status)},
            {field::notes, to_json(result.notes, field::notes)},
            {field::tester, to_json(result.tester, field::tester)},
            {field::timestamp, to_json(result.timestamp, field::timestamp)}};
}

json status_counts(const ResultsMap& results) {
    // Keys come from json_key, so a NULL status is counted under "null", together with the text
    // "null"; no results give an empty object.
    std::map<std::string, std::int64_t> counts;
    for (const auto& stage : results)
        for (const auto& test : stage.tests) ++counts[json_key(test.result.status, field::status)];
    return counts;
}

// A NULL project name is the key "null" (the reports' "None" is display text).
std::string json_key(const Value& value, const char* column) {
    // Text skips dump(), which would put quotes inside the key; so the text "3" and the integer 3
    // give the same key.
    if (const auto* text = std::get_if<std::string>(&value)) return json_text(*text, column);
    return to_json(value, column).dump();
}

}  // namespace meshval
