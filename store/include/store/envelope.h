// The reply envelope with which every API handler answers a handled outcome.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace meshval {

// An envelope as a JSON route answers it. Handlers build its JSON value;
// load-results alone writes its reply as text, since a tree of a whole
// session costs several times the reading behind it, and keeps in `fields`
// only what the log reads (`success`).
struct Envelope {
    nlohmann::json fields;
    std::string text;   // the reply's JSON when written directly; else fields.dump()
};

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
