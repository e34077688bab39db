// The reply envelope with which every API handler answers a handled outcome.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace meshval {

// {"success": false, "error": message}
inline nlohmann::json failure(const std::string& message) {
    return {{"success", false}, {"error", message}};
}

}  // namespace meshval
