// Inside the API: JSON values as the domain's values and back.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/store.h"
#include "store/value.h"

namespace meshval {

// A JSON value as the kind of value it is stored as: text as text, whole
// numbers as integers, reals as reals, true and false as 1 and 0, null as
// NULL. Throws std::invalid_argument, naming `field`, for what cannot be stored.
Value stored_value(const nlohmann::json& value, const char* field);

// A stored value as JSON; throws std::runtime_error, naming `column`, for
// one without a JSON form (a blob, text that is not UTF-8).
nlohmann::json to_json(const Value& value, const char* column);

// A value as an object key: text as it is, anything else as its JSON text
// (a stage 3 becomes "3", a NULL "null").
std::string json_key(const Value& value, const char* column);

// Text as it may go into a reply: the same text, or the failure of to_json.
const std::string& json_text(const std::string& text, const char* column);

// The reply of load-results for a whole session, written directly as
// nlohmann's dump() would write its tree.
std::string load_results_text(const Session& session);

// A large reply written a piece at a time, each piece a small tree dumped
// as it is made, so that the tree of the whole reply is never built: the
// text is what dumping that tree would write.
//
// An array of `items`, each made by `to_json`.
template <typename Items, typename ToJson>
std::string array_text(const Items& items, ToJson&& to_json) {
    std::string out = "[";
    for (const auto& item : items) {
        if (out.size() > 1) out += ',';
        out += to_json(item).dump();
    }
    out += ']';
    return out;
}
// An object of members each given as its name and its value's text, in any
// order: they are written in the tree's (by name).
std::string object_text(std::vector<std::pair<std::string_view, std::string_view>> members);

// A result as load-results shows it in test_results.
nlohmann::json shown_result(const Result& result);

// Status text to the number of results with it, one a test case, as the
// reports count them.
nlohmann::json status_counts(const ResultsMap& results);

// A body's field, or null when it is absent.
nlohmann::json field_of(const nlohmann::json& body, const char* name);

// A required field is missing when absent, null, false, zero, empty text or empty.
bool missing(const nlohmann::json& value);

// The characters (code points) of UTF-8 text.
std::size_t characters(const std::string& text);

// Text from outside (a file name a form gave) as it may go into a reply:
// each byte that is no part of valid UTF-8 becomes U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace meshval
