// Report export and the download of generated files.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "files/handles.h"
#include "files/workspace.h"
#include "store/store.h"

namespace meshval {

// POST /api/export-report: writes the session's text or CSV report.
// The session is read as `wait` allows.
nlohmann::json export_report(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});

// A file the download route may send.
struct Download {
    fs::path path;
    std::string name;          // attachment file name
    std::string content_type;
    FileHandle file;           // opened without following a symlink
    std::uint64_t size = 0;
};

// GET /api/download-report/<filename>: only the service's own regular files,
// directly in the workspace; nullopt otherwise.
std::optional<Download> download_report(const Workspace& workspace, const std::string& filename);

}  // namespace meshval
