#include "body.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>

namespace meshval {

namespace {

using json = nlohmann::json;

struct BodySax : nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;
    using Base::Base;

    bool too_large(const std::string& digits) {
        json::binary_t raw(std::vector<std::uint8_t>(digits.begin(), digits.end()));
        return Base::binary(raw);
    }
    bool number_unsigned(std::uint64_t value) {
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return too_large(std::to_string(value));
        return Base::number_unsigned(value);
    }
    bool number_float(double value, const std::string& text) {
        if (text.find_first_of(".eE") == std::string::npos) return too_large(text);
        return Base::number_float(value, text);
    }
};

}  // namespace

nlohmann::json parse_json_object(std::string_view body) {
    json result;
    BodySax sax(result, false);
    bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true);
    if (!ok || sax.is_errored()) throw BadBody("Request body is not valid JSON");
    if (!result.is_object()) throw BadBody("Request body must be a JSON object");
    return result;
}

bool is_json_media_type(std::string_view content_type) {
    auto type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
    constexpr std::string_view expected = "application/json";
    return std::equal(type.begin(), type.end(), expected.begin(), expected.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
    });
}

}  // namespace meshval
