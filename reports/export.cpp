#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>

#include "catalog/catalog.h"
#include "reports/layouts.h"
#include "reports/reports.h"
#include "files/clock.h"
#include "files/path_rule.h"
#include "store/envelope.h"
#include "store/store.h"

namespace meshval {

namespace {

// A format becomes part of a file name; one that could steer the name out of
// its prefix or onto another file is refused.
std::optional<std::string> report_extension(const nlohmann::json& format) {
    if (format.is_array() || format.is_object()) return std::nullopt;
    // A whole number beyond 64 bits arrives as its digits (see the body reader).
    if (format.is_binary()) return std::string(format.get_binary().begin(), format.get_binary().end());
    if (!format.is_string()) return format.dump();
    const auto& text = format.get_ref<const std::string&>();
    if (text.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) return std::nullopt;
    return text;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string content_type_for(std::string_view name) {
    if (ends_with(name, ".txt")) return "text/plain; charset=utf-8";
    if (ends_with(name, ".csv")) return "text/csv; charset=utf-8";
    if (ends_with(name, ".db")) return std::string(session_media_type);
    return "application/octet-stream";
}

bool served_name(std::string_view name) {
    for (std::string_view prefix : {"mesh_test_", "uploaded_db_", "mesh_validation_", "mesh_report_"})
        if (name.substr(0, prefix.size()) == prefix) return true;
    return false;
}

// Sessions, as opposed to reports and copies, which are written once and never change.
bool is_live_session(std::string_view name) {
    return name.starts_with("mesh_test_") || name.starts_with("uploaded_db_");
}

}  // namespace

nlohmann::json export_report(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait) {
    auto path = existing_client_path(workspace, body);
    if (!path) return failure("Invalid database path");
    auto format_it = body.find("format");
    auto extension = format_it == body.end() ? std::optional<std::string>("txt")
                                             : report_extension(*format_it);
    if (!extension) return failure("Invalid report format");

    try {
        Session session = read_session(*path, wait);
        const Catalog& catalog = load_test_structure();
        // Written without a name first: a failed write leaves no file, and
        // publishing never replaces another export's report.
        PendingFile report(workspace);
        auto write = [&report](std::string_view piece) { report.write(piece); };
        if (*extension == "csv") write_csv_report(session.results, catalog, write);
        else write_text_report(by_display_name(session.project), session.results, catalog, display_time(), write);
        fs::path published = report.publish("mesh_report_", "." + *extension);
        return {{"success", true}, {"report_path", published.filename().string()}};
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

std::optional<Download> download_report(const Workspace& workspace, const std::string& filename) {
    std::string name = filename.substr(filename.rfind('/') + 1);
    if (!served_name(name) || name.find('\0') != std::string::npos) return std::nullopt;
    fs::path path = workspace.dir / name;
    FileHandle file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat status;
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (is_live_session(name)) {
        // A session may be saved to while it is sent: its bytes are taken
        // under the engine's lock. A file the engine cannot take so (no
        // database, or one the store refuses) cannot be committed to
        // either, and goes as it lies; its journal is never replayed.
        try {
            Snapshot snapshot = snapshot_session(workspace, path);
            return Download{path, name, content_type_for(name), std::move(snapshot.file), snapshot.size};
        } catch (const std::exception&) {
        }
    }
    return Download{path, name, content_type_for(name), std::move(file), std::uint64_t(status.st_size)};
}

}  // namespace meshval
