// Report export and the download of generated files, on paths and plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/handles.h"
#include "files/workspace.h"
#include "store/store.h"

namespace meshval {

// False for an extension that could steer a report's file name out of its
// prefix or onto another file (a separator or a NUL).
bool is_report_extension(std::string_view extension);

// Writes the report of `session`, read as `wait` allows, to a new report
// file with `extension`: the CSV layout for "csv", the text layout for any
// other. Returns its path.
fs::path write_report_file(const Workspace& workspace, const fs::path& session, const std::string& extension,
                           const LockWait& wait = {});

// A file the download route may send.
struct Download {
    fs::path path;
    std::string name;          // attachment file name
    std::string content_type;
    FileHandle file;           // opened without following a symlink
    std::uint64_t size = 0;
};

// The file `name` directly in the workspace, when it is one of the service's
// own kinds and a regular file it owns; nullopt otherwise.
std::optional<Download> open_download(const Workspace& workspace, std::string_view name);

}  // namespace meshval
