#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "catalog/catalog.h"
#include "reports/layouts.h"
#include "reports/reports.h"
#include "files/clock.h"
#include "files/kinds.h"
#include "store/store.h"

namespace meshval {

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type_for(std::string_view name) {
    if (name.starts_with(junit_prefix)) return "application/xml";
    if (ends_with(name, ".txt")) return "text/plain; charset=utf-8";
    if (ends_with(name, ".csv")) return "text/csv; charset=utf-8";
    if (ends_with(name, ".db")) return std::string(session_media_type);
    return "application/octet-stream";
}

}  // namespace

bool is_report_extension(std::string_view extension) {
    return extension.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

fs::path write_report_file(const Workspace& workspace, const fs::path& session, const std::string& extension,
                           const LockWait& wait) {
    Session contents = read_session(session, wait);
    const Catalog& catalog = load_test_structure();
    // Written without a name first: a failed write leaves no file, and
    // publishing never replaces another export's report.
    PendingFile report(workspace);
    auto write = [&report](std::string_view piece) { report.write(piece); };
    if (extension == "csv") write_csv_report(contents.results, catalog, write);
    else write_text_report(by_display_name(contents.project), contents.results, catalog, display_time(), write);
    return report.publish(report_prefix, "." + extension);
}

std::optional<Download> open_download(const Workspace& workspace, std::string_view name) {
    if (!names_service_file(name) || name.find('\0') != std::string_view::npos) return std::nullopt;
    fs::path path = workspace.dir / name;
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (names_session(name)) {
        // A session may be saved to while it is sent: its bytes are taken
        // under the engine's lock. A file the engine cannot take so (no
        // database, or one the store refuses) cannot be committed to
        // either, and goes as it lies; its journal is never replayed.
        try {
            Snapshot snapshot = snapshot_session(workspace, path);
            return Download{path, std::string(name), content_type_for(name), std::move(snapshot.file), snapshot.size};
        } catch (const std::exception&) {
        }
    }
    return Download{path, std::string(name), content_type_for(name), std::move(file), std::uint64_t(status.st_size)};
}

}  // namespace meshval
