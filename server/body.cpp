/*
 * Turns the bytes of a request body into a JSON tree, checks the media type it came with, and
 * accounts for the memory bodies take. The parser calls the handler once per token; each value is
 * counted before it is placed, and a callback returning false ends the parse. Wrong input leaves
 * as BadBody, with a limit's own reason where a limit was hit. The budget is one atomic counter
 * that shares add to and subtract from.
 */
#include "body.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/beast/core/string.hpp>

#include "server/limits.h"

namespace meshval {

namespace {

using json = nlohmann::json;

// Builds the body's tree through the library's SAX interface, counting
// values and depth as they come, so that a limit stops the parse before the
// tree grows further.
struct BodySax {
    json& root;
    std::vector<json*> open;   // the arrays and objects being filled, innermost last
    std::string next_key;      // of the next member of the innermost object
    std::size_t values = 0;
    std::string refusal;       // why the parse stopped early, when a limit did it

    bool count_value() {
        if (++values <= limits::json_values) return true;
        refusal = "Request body holds more than " + std::to_string(limits::json_values) + " JSON values";
        return false;
    }

    // Places a value in the array or object being filled, or as the root.
    json* put(json&& value) {
        // Only the first value finds nothing open, as the parse allows a single top-level value.
        if (open.empty()) {
            root = std::move(value);
            return &root;
        }
        json& into = *open.back();
        if (into.is_array()) {
            into.push_back(std::move(value));
            return &into.back();
        }
        // A repeated key finds the member already there, so the last value wins: {"a":1,"a":2}
        // gives 2.
        json& member = into[next_key];
        member = std::move(value);
        return &member;
    }
    bool value(json&& value) { return count_value() && put(std::move(value)) != nullptr; }
    bool enter(json&& container) {
        if (!count_value()) return false;
        // The root container is level 1: with a limit of 2, [[1]] passes and the third bracket of
        // [[[1]]] is refused.
        if (open.size() >= limits::json_depth) {
            refusal = "Request body nests JSON deeper than " + std::to_string(limits::json_depth) + " levels";
            return false;
        }
        // The pointer stays valid while it is open, because the parent gets no further element,
        // and so cannot reallocate, until this container is popped.
        open.push_back(put(std::move(container)));
        return true;
    }
    bool leave() {
        open.pop_back();
        return true;
    }
    // A whole number beyond 64 bits, kept as its digits.
    bool too_large(const std::string& digits) {
        return value(json::binary(std::vector<std::uint8_t>(digits.begin(), digits.end())));
    }

    bool null() { return value(nullptr); }
    bool boolean(bool b) { return value(b); }
    bool number_integer(json::number_integer_t n) { return value(n); }
    bool number_unsigned(json::number_unsigned_t n) {
        // 9223372036854775807 stays a number, 9223372036854775808 becomes digits.
        if (n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return too_large(std::to_string(n));
        return value(n);
    }
    bool number_float(json::number_float_t n, const json::string_t& text) {
        // The library also reports whole numbers that fit neither 64-bit type as floats; only
        // their text, such as 18446744073709551616, still tells them from 1.5 or 1e3.
        if (text.find_first_of(".eE") == std::string::npos) return too_large(text);
        return value(n);
    }
    bool string(json::string_t& text) { return value(std::move(text)); }
    bool binary(json::binary_t& bytes) { return value(json::binary(std::move(bytes))); }
    bool start_object(std::size_t) { return enter(json::object()); }
    bool key(json::string_t& name) {
        next_key = std::move(name);
        return true;
    }
    bool end_object() { return leave(); }
    bool start_array(std::size_t) { return enter(json::array()); }
    bool end_array() { return leave(); }
    bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
};

}  // namespace

nlohmann::json parse_json_object(std::string_view body) {
    json result;
    BodySax sax{result, {}, {}, 0, {}};
    bool ok = json::sax_parse(body.begin(), body.end(), &sax, json::input_format_t::json, true);
    // Checked before ok, since a limit also makes the parse return false and would otherwise be
    // reported as invalid JSON.
    if (!sax.refusal.empty()) throw BadBody(sax.refusal);
    if (!ok) throw BadBody("Request body is not valid JSON");
    if (!result.is_object()) throw BadBody("Request body must be a JSON object");
    return result;
}

bool is_json_media_type(std::string_view content_type) {
    // Without a semicolon find gives npos and the whole text is kept; "Application/JSON ;
    // charset=utf-8" is cut, trimmed and accepted.
    auto type = content_type.substr(0, content_type.find(';'));
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.front()))) type.remove_prefix(1);
    while (!type.empty() && std::isspace(static_cast<unsigned char>(type.back()))) type.remove_suffix(1);
    return boost::beast::iequals(type, "application/json");
}

BodyBudget::Share& BodyBudget::Share::operator=(Share&& other) noexcept {
    if (this != &other) {
        // Its own bytes go back first, while budget_ still names the budget they came from;
        // assigning an empty Share thus frees them at once.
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
        // Subtracting avoids the overflow that now + bytes could have: with capacity 100 and 70
        // used, 30 is granted and 31 refused. A failed exchange reloads now, so the check runs
        // again on the fresh count.
        if (bytes > budget_->capacity_ - std::min(now, budget_->capacity_)) return false;
    } while (!used.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    held_ += bytes;
    return true;
}

void BodyBudget::Share::release() {
    // A default Share has no budget, but it also holds 0, so the null pointer is not followed.
    if (held_ != 0) budget_->used_.fetch_sub(held_, std::memory_order_relaxed);
    held_ = 0;
}

}  // namespace meshval
