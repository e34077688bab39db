#include "files/path_rule.h"

#include <sys/stat.h>

#include <algorithm>

#include "files/kinds.h"

namespace meshval {

namespace {

// No empty, "." or ".." segment after the leading "/".
bool plain_segments(std::string_view text) {
    for (std::size_t at = 1; at <= text.size();) {
        std::size_t end = std::min(text.find('/', at), text.size());
        std::string_view segment = text.substr(at, end - at);
        if (segment.empty() || segment == "." || segment == "..") return false;
        at = end + 1;
    }
    return true;
}

}  // namespace

std::optional<fs::path> accept_client_path(const Workspace& workspace, std::string_view text) {
    // An embedded NUL would make the checked path and the opened path differ.
    if (text.empty() || text.front() != '/' || text.find('\0') != std::string_view::npos)
        return std::nullopt;
    const fs::path& dir = workspace.dir;
    fs::path given(text);
    // Nearly every request names a file the service handed out, already in
    // canonical form: resolving it would walk every directory once more. A
    // link as the final name still goes through the full resolution.
    struct stat st;
    if (plain_segments(text) && given.parent_path() == dir &&
        (::lstat(given.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)))
        return names_private_file(given.filename().native()) ? std::nullopt : std::optional(given);
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(given, ec);
    if (ec) return std::nullopt;
    if (canonical.filename().empty() || canonical.parent_path() != dir) return std::nullopt;
    if (names_private_file(canonical.filename().native())) return std::nullopt;
    return canonical;
}

bool path_exists(const fs::path& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

}  // namespace meshval
