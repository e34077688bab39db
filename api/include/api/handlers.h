// The route handlers, one a route and named after it: a JSON body in, plain
// values to the domain, the reply envelope out. Failures they do not answer
// themselves leave as exceptions (a plain 500).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/envelope.h"
#include "files/handles.h"
#include "files/workspace.h"
#include "reports/reports.h"
#include "store/history.h"
#include "store/store.h"

namespace meshval {

// What a handler that changes or reads the history works with besides its
// body: the workspace, its history, the client's address (as the log writes
// it) and how long it may wait for the lock of the session it names.
struct Call {
    const Workspace& workspace;
    History& history;
    std::string client;
    LockWait wait = {};
};

// GET /api/test-structure: {"stages": [...], "test_cases": {"1": [...], ...}}, no envelope.
nlohmann::json get_test_structure();

// Each change of a session is recorded in the history, by the client and
// the body's `saved_by` (save-test) where it gives one.
nlohmann::json create_session(const Call& call, const nlohmann::json& body);
nlohmann::json save_test(const Call& call, const nlohmann::json& body);
// The handlers that work on the session a body names wait for its lock as `wait` allows.
// {"success": true, "project_info": {...}, "test_results": {...}}, written as text.
Envelope load_results(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
nlohmann::json save_db(const Call& call, const nlohmann::json& body);
// POST /api/export-report: writes the session's text or CSV report.
nlohmann::json export_report(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
// POST /api/export-junit: writes the session as JUnit XML, a testsuite a stage.
nlohmann::json export_junit(const Workspace& workspace, const nlohmann::json& body, const LockWait& wait = {});
// {"success": true, "sessions": [...]}: the newest 500 session files, newest
// first, each with its project names, date, counts by status and file time.
// The body is not read.
nlohmann::json list_sessions(const Call& call, const nlohmann::json& body);

// The `file` part of an upload form, as the server received it, and the
// form's small text fields: parts without a file name, in form order, at
// most limit::form_fields of at most limit::form_field_bytes each (wire.h).
// What lies beyond is not kept; `fields_cut` says that there was more.
struct UploadedPart {
    bool found = false;                 // the form had a part named "file"
    std::string filename;               // the client's name for it
    std::optional<PendingFile> content; // its bytes, still without a name
    std::vector<std::pair<std::string, std::string>> fields;   // name and value, as sent
    bool fields_cut = false;

    // The value of the first field named `name`.
    const std::string* field(std::string_view name) const {
        for (const auto& [key, value] : fields)
            if (key == name) return &value;
        return nullptr;
    }
};
nlohmann::json upload_db(const Call& call, UploadedPart& part);

// POST /api/import-results: a JUnit file (the form's `file`) into the session
// its `db_path` names, by `saved_by` when given; results a person recorded
// are written over only with `replace_recorded` "true". One transaction.
nlohmann::json import_results(const Call& call, UploadedPart& part);

// The session an upload form's `db_path` field names, as named_session reads a body's.
std::optional<fs::path> form_session(const Workspace& workspace, const UploadedPart& part);

// POST /api/history: a session's entries, newest first, all or one test
// case's (or those after one a client saw), and who last saved each test case.
nlohmann::json history(const Call& call, const nlohmann::json& body);
// POST /api/sign-off: records that `signed_by` signs the session off as it is.
nlohmann::json sign_off(const Call& call, const nlohmann::json& body);
// POST /api/sign-offs: a session's sign-offs, newest first, and what changed since the newest.
Envelope sign_offs(const Call& call, const nlohmann::json& body);
// GET /api/history-check: the whole history's chain, and any entry found altered or removed.
nlohmann::json history_check(const Call& call, const nlohmann::json& body);
// POST /api/set-aside: a session left out of the lists (`set_aside` true) or listed again.
nlohmann::json set_aside(const Call& call, const nlohmann::json& body);

// GET /api/download-report/<filename>: the file named by the last segment
// of `filename`, when the service may send it; nullopt otherwise (404).
std::optional<Download> download_report(const Workspace& workspace, const std::string& filename);

}  // namespace meshval
