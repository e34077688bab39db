// Inside the API: JSON values as the domain's values and back.
#pragma once

#include <nlohmann/json.hpp>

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

}  // namespace meshval
