// The kinds of file the service creates in its workspace, each named by its
// prefix, a file stamp and an extension. A name with none of these prefixes
// is never the service's: the download, the list of sessions and the
// creators of files all take their prefixes from here. The service's own
// files (its change history, files still being written) start with
// private_prefix, and no client may name them.
#pragma once

#include <string_view>

namespace meshval {

inline constexpr std::string_view session_prefix = "mesh_test_";        // create-session
inline constexpr std::string_view upload_prefix = "uploaded_db_";       // upload-db
inline constexpr std::string_view copy_prefix = "mesh_validation_";     // save-db
inline constexpr std::string_view report_prefix = "mesh_report_";       // export-report
inline constexpr std::string_view junit_prefix = "mesh_junit_";         // export-junit
inline constexpr std::string_view database_extension = ".db";

inline constexpr std::string_view private_prefix = ".meshval-";
// The change history of every session in the workspace (store/history.h),
// with the engine's log (-wal) beside it.
inline constexpr std::string_view history_file_name = ".meshval-history.db";

// A file of the service's own, never a client's to name.
inline bool names_private_file(std::string_view name) { return name.starts_with(private_prefix); }

// A session a client records into, as opposed to copies and reports, which
// are written once and never change.
inline bool names_session(std::string_view name) {
    return name.starts_with(session_prefix) || name.starts_with(upload_prefix);
}

// Any file the service creates.
inline bool names_service_file(std::string_view name) {
    return names_session(name) || name.starts_with(copy_prefix) || name.starts_with(report_prefix) ||
           name.starts_with(junit_prefix);
}

}  // namespace meshval
