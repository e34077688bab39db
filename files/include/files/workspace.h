// The one directory every file of the service lies in. It is the operating
// system's temporary directory, resolved once when the service starts and
// handed down to every handler, so that it stays the same for the life of the
// process (and tests can give each server a folder of its own).
#pragma once

#include <filesystem>

namespace meshval {

namespace fs = std::filesystem;

struct Workspace {
    fs::path dir;   // absolute and canonical
};

// The OS's temporary directory ($TMPDIR, else /tmp), in canonical form.
Workspace system_workspace();

// A workspace in `dir`, which must exist.
Workspace workspace_at(const fs::path& dir);

}  // namespace meshval
