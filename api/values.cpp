#include "values.h"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

namespace meshval {

using nlohmann::json;

namespace {

bool valid_utf8(const std::string& text) {
    std::size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        char32_t code;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; code = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; code = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; code = c & 0x07; }
        else return false;
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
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
    if (!valid_utf8(text))
        throw std::runtime_error(std::string("Column '") + column + "' holds text that is not valid UTF-8");
    return text;
}

json to_json(const Value& value, const char* column) {
    struct {
        const char* column;
        json operator()(std::monostate) const { return nullptr; }
        json operator()(std::int64_t i) const { return i; }
        json operator()(double d) const { return d; }
        json operator()(const std::string& s) const { return json_text(s, column); }
        json operator()(const Blob&) const {
            throw std::runtime_error(std::string("Column '") + column +
                                     "' holds binary data, which has no JSON form");
        }
    } visitor{column};
    return std::visit(visitor, value);
}

// A NULL project name is the key "null" (the reports' "None" is display text).
std::string json_key(const Value& value, const char* column) {
    if (const auto* text = std::get_if<std::string>(&value)) return json_text(*text, column);
    return to_json(value, column).dump();
}

}  // namespace meshval
