// The route handlers, one a route and named after it: a JSON body in, plain
// values to the domain, the reply envelope out. Failures they do not answer
// themselves leave as exceptions (a plain 500).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "api/envelope.h"
#include "files/handles.h"
#include "files/workspace.h"
#include "reports/reports.h"
#include "store/store.h"

namespace meshval {

// GET /api/test-structure: {"stages": [...], "test_cases": {"1": [...], ...}}, no envelope.
nlohmann::json get_test_structure();

nlohmann::json create_session(const Workspace& workspace, const nlohmann::json& body);
// The handlers that work on the session a body names wait for its lock as `wait` allows.
nlohmann::json save_test(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
// {"success": true, "project_info": {...}, "test_results": {...}}, written as text.
Envelope load_results(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
nlohmann::json save_db(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
// POST /api/export-report: writes the session's text or CSV report.
nlohmann::json export_report(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
// POST /api/export-junit: writes the session as JUnit XML, a testsuite a stage.
nlohmann::json export_junit(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
// {"success": true, "sessions": [...]}: the newest 500 session files, newest
// first, each with its project names, date, counts by status and file time.
// The body is not read.
nlohmann::json list_sessions(const Workspace& workspace, const nlohmann::json& body);

// The `file` part of an upload form, as the server received it.
struct UploadedPart {
    bool found = false;                 // the form had a part named "file"
    std::string filename;               // the client's name for it
    std::optional<PendingFile> content; // its bytes, still without a name
};
nlohmann::json upload_db(const Workspace& workspace, UploadedPart& part);

// GET /api/download-report/<filename>: the file named by the last segment
// of `filename`, when the service may send it; nullopt otherwise (404).
std::optional<Download> download_report(const Workspace& workspace, const std::string& filename);

}  // namespace meshval
