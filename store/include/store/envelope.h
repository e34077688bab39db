// The reply envelope with which every API handler answers a handled outcome.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace meshval {

// {"success": false, "error": message}
inline nlohmann::json failure(const std::string& message) {
    return {{"success", false}, {"error", message}};
}

// The file a request body or an envelope names, for the log: the file name
// of its `db_path`, else its `report_path` or `download_path` (bare names
// already); empty when none of them is text.
inline std::string file_named(const nlohmann::json& object) {
    if (!object.is_object()) return {};
    for (const char* key : {"db_path", "report_path", "download_path"}) {
        auto value = object.find(key);
        if (value != object.end() && value->is_string())
            return std::filesystem::path(value->get<std::string>()).filename().string();
    }
    return {};
}

}  // namespace meshval
