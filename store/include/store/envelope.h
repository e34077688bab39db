// The reply envelope with which every API handler answers a handled outcome.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace meshval {

// An envelope already written out as JSON text: for a reply as large as a
// whole session, whose tree would cost more to build, write and free than the
// reading behind it.
struct EnvelopeText {
    std::string text;
};

// {"success": false, "error": message}
inline nlohmann::json failure(const std::string& message) {
    return {{"success", false}, {"error", message}};
}

}  // namespace meshval
