#include "body.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>

#include "server/limits.h"

namespace meshval {

namespace {

using json = nlohmann::json;

struct BodySax : nlohmann::detail::json_sax_dom_parser<json> {
    using Base = nlohmann::detail::json_sax_dom_parser<json>;
    using Base::Base;

    std::size_t values = 0;
    std::size_t depth = 0;
    std::string refusal;   // why the parse stopped early, when a limit did it

    bool count_value() {
        if (++values <= limits::json_values) return true;
        refusal = "Request body holds more than " + std::to_string(limits::json_values) + " JSON values";
        return false;
    }
    bool enter() {
        if (!count_value()) return false;
        if (++depth <= limits::json_depth) return true;
        refusal = "Request body nests JSON deeper than " + std::to_string(limits::json_depth) + " levels";
        return false;
    }

    bool null() { return count_value() && Base::null(); }
    bool boolean(bool value) { return count_value() && Base::boolean(value); }
    bool number_integer(json::number_integer_t value) { return count_value() && Base::number_integer(value); }
    bool string(json::string_t& value) { return count_value() && Base::string(value); }
    bool start_object(std::size_t length) { return enter() && Base::start_object(length); }
    bool start_array(std::size_t length) { return enter() && Base::start_array(length); }
    bool end_object() { --depth; return Base::end_object(); }
    bool end_array() { --depth; return Base::end_array(); }

    bool too_large(const std::string& digits) {
        json::binary_t raw(std::vector<std::uint8_t>(digits.begin(), digits.end()));
        return Base::binary(raw);
    }
    bool number_unsigned(json::number_unsigned_t value) {
        if (!count_value()) return false;
        if (value > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return too_large(std::to_string(value));
        return Base::number_unsigned(value);
    }
    bool number_float(json::number_float_t value, const std::string& text) {
        if (!count_value()) return false;
        if (text.find_first_of(".eE") == std::string::npos) return too_large(text);
        return Base::number_float(value, text);
    }
};

}  // namespace

nlohmann::json parse_json_object(std::string_view body) {
    json result;
    BodySax sax(result, false);
    bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true);
    if (!sax.refusal.empty()) throw BadBody(sax.refusal);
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

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = other.budget_;
        held_ = other.held_;
        other.held_ = 0;
    }
    return *this;
}

bool BodyBudget::Share::grow(std::uint64_t bytes) {
    auto& used = budget_->used_;
    std::uint64_t now = used.load(std::memory_order_relaxed);
    do {
        if (bytes > budget_->capacity_ - std::min(now, budget_->capacity_)) return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    held_ += bytes;
    return true;
}

void BodyBudget::Share::release() {
    if (held_ != 0) budget_->used_.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
}

}  // namespace meshval
