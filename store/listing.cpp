// The sessions lying in the workspace, newest first. The folder may hold
// thousands of files, sessions of months past among them: every name is
// looked at, but only the newest are opened, and only as many as are shown.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "database.h"
#include "files/kinds.h"
#include "store/store.h"

namespace meshval {

namespace {

struct Candidate {
    std::string name;
    struct timespec modified;
};

bool newer(const Candidate& a, const Candidate& b) {
    return std::tie(a.modified.tv_sec, a.modified.tv_nsec, a.name) >
           std::tie(b.modified.tv_sec, b.modified.tv_nsec, b.name);
}

// Session names that are the service's own regular files, as the guarded
// layer will demand when they are opened; links and folders are not followed.
std::vector<Candidate> candidates_in(const fs::path& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
    if (!listing) throw std::system_error(errno, std::generic_category(), dir.string());
    const uid_t own = ::geteuid();   // a system call: once, not once a name
    std::vector<Candidate> found;
    while (const dirent* entry = ::readdir(listing.get())) {
        if (!names_session(entry->d_name)) continue;
        if (entry->d_type == DT_DIR || entry->d_type == DT_LNK) continue;
        struct stat st;
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) && st.st_uid == own) found.push_back({entry->d_name, st.st_mtim});
    }
    return found;
}

// Read-only and without a write turn: the list never waits behind a queue of
// saves, only for the engine's lock while one commits.
std::optional<Session> read_if_session(const fs::path& path) {
    try {
        Connection connection(path, SQLite::OPEN_READONLY | SQLite::OPEN_NOFOLLOW);
        return read_session_file(connection,
                                 [&](int) { return read_contents(connection.db, ResultColumns::status_only); });
    } catch (const std::runtime_error&) {   // the store's refusals, the engine's and the system's failures alike
        return std::nullopt;
    }
}

}  // namespace

void for_newest_sessions(const Workspace& workspace, std::size_t most,
                         const std::function<bool(const SessionFile&)>& take) {
    std::vector<Candidate> candidates = candidates_in(workspace.dir);
    std::sort(candidates.begin(), candidates.end(), newer);
    std::size_t taken = 0;
    for (const Candidate& candidate : candidates) {
        if (taken == most) return;
        fs::path path = workspace.dir / candidate.name;
        std::optional<Session> contents = read_if_session(path);
        if (contents && take({std::move(path), candidate.modified.tv_sec, std::move(*contents)})) ++taken;
    }
}

}  // namespace meshval
