// Whether the folder the sessions and their change history are kept in
// outlives a reboot. A tmpfs never does, and a tmpfiles.d rule may empty a
// folder at boot or clear its older files; either loses results nobody saved
// elsewhere, so the service says so in one line when it starts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace meshval {

namespace fs = std::filesystem;

// A one-line warning naming `dir` and the way to keep sessions, when `dir` is
// a tmpfs or the tmpfiles.d rules found under `root` (etc/, run/ and usr/lib/
// tmpfiles.d, "/" on a running system) empty it at boot or age its files;
// nothing when the folder is kept. Rule files that cannot be read are passed
// over: this only warns, and never stops the service from starting.
std::optional<std::string> volatile_dir_warning(const fs::path& dir, const fs::path& root);

}  // namespace meshval
