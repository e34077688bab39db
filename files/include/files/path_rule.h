// The rule a db_path sent by a client must pass before it is used at all.
#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "files/workspace.h"

namespace meshval {

// The canonical path of `db_path` when it is text naming a file directly in
// the workspace; nullopt for anything else. Whether the file exists is the
// caller's own rule.
std::optional<fs::path> accept_client_path(const Workspace& workspace, const nlohmann::json& db_path);

// True when something exists at `path` (a dangling symlink counts).
bool path_exists(const fs::path& path);

// The body's `db_path` when the rule accepts it and something exists there.
std::optional<fs::path> existing_client_path(const Workspace& workspace, const nlohmann::json& body);

}  // namespace meshval
