// The rule a session path sent by a client must pass before it is used at all.
#pragma once

#include <optional>
#include <string_view>

#include "files/workspace.h"

namespace meshval {

// The canonical path of `text` when it is an absolute path naming a file
// directly in the workspace that is not one of the service's own
// (names_private_file); nullopt for anything else. Whether the file exists
// is the caller's own rule.
std::optional<fs::path> accept_client_path(const Workspace& workspace, std::string_view text);

// True when something exists at `path` (a dangling symlink counts).
bool path_exists(const fs::path& path);

}  // namespace meshval
