// Reading a JSON request body.
#pragma once

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace meshval {

struct BadBody : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The body as one JSON object, or BadBody. A whole number too large for a
// 64-bit integer is kept as a binary value holding its digits, so that the
// handler can refuse it instead of storing a rounded real.
nlohmann::json parse_json_object(std::string_view body);

// True for "application/json", parameters such as charset allowed.
bool is_json_media_type(std::string_view content_type);

}  // namespace meshval
