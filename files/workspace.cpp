/*
 * Resolves the workspace directory with fs::canonical, which throws if it does not exist.
 */
#include "files/workspace.h"

namespace meshval {

Workspace system_workspace() { return workspace_at(fs::temp_directory_path()); }

Workspace workspace_at(const fs::path& dir) { return Workspace{fs::canonical(dir)}; }

}  // namespace meshval
