// Session databases as the rest of the service sees them: paths and plain
// values in, plain values out. The engine, its connections and its locking
// stay inside store/. Every failure is an exception whose message is the text
// a client may be shown (the engine's own message where it failed).
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "files/handles.h"
#include "files/workspace.h"
#include "store/value.h"

namespace meshval {

// The media type of a session database file.
inline constexpr std::string_view session_media_type = "application/vnd.sqlite3";

// Everything a session holds.
struct Session {
    ProjectRows project;
    ResultsMap results;
};

// What a client last saw of a stage and test, so that a save made from a
// stale view is refused instead of overwriting a colleague's result.
struct SeenResult {
    bool recorded = true;                         // false: no result for the pair yet
    std::optional<Value> status, notes, tester;   // the members given, each NULL or text
};

// The values of one save, as they arrived. A save (record_result,
// store/history.h) inserts the result of a stage and test, or gives every
// row already stored for the pair these values, time-stamped with the
// display time; with `seen`, it writes nothing unless the stored result (the
// pair's last row, the one load-results shows) still has every member the
// client saw.
struct ResultRecord {
    Value stage_id, test_id, status, notes, tester;
    std::optional<SeenResult> seen;   // none: saved whatever is stored
};

// A save either writes, or is refused because what is stored is no longer
// what the client saw; `current` is then the stored result (none when the
// pair has none), as load-results shows it.
struct SaveOutcome {
    bool saved = true;
    std::optional<Result> current;
};

// How long a request may wait for a session's lock: the engine's busy
// timeout, counted from the request's arrival however long it queued before,
// so that a session locked from outside answers each request once within it.
// Work outside its session's queue (`queued` false) waits for no lock: it
// throws SessionLocked, and joins the queue to wait there, so that at most
// one thread a session ever waits for its lock.
inline constexpr std::chrono::seconds busy_timeout{5};
struct LockWait {
    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + busy_timeout;
    bool queued = true;
};

// The engine's work a request may use, time spent waiting for a lock excepted.
inline constexpr std::chrono::seconds work_budget{2};

// What the store refuses, by kind; the API words each for the client. A
// runtime_error all the same, so that what passes over the files it cannot
// use (the list of sessions) passes over these too.
enum class SessionRefusal {
    invalid_path,     // nothing the service may open lies there
    invalid_format,   // a database, but no session one
    too_much_work,    // cut off by work_budget
};
struct Refused : std::runtime_error {
    explicit Refused(SessionRefusal why) : std::runtime_error("refused by the session store"), kind(why) {}
    SessionRefusal kind;
};

// Not a failure: the session was found locked by work that may not wait for
// it. No std::exception, so that no handler's catch of failures takes it for one.
struct SessionLocked {};

// Settings of the engine for the whole process, made once before any session
// is opened: it keeps no global allocation statistics, whose one lock every
// allocation of every connection would otherwise take in turn.
void configure_engine();

// Every session file is opened through a guarded layer: it is used only when
// it, and any rollback journal beside it, is a regular file owned by the
// service's own user (else SessionRefusal::invalid_path), and defensively (no
// triggers, an untrusted schema, values of at most 16 MiB, at most
// work_budget of engine work a request).

// Creates project_info and test_results where they do not exist yet, and the
// file where there is none.
void init_db(const fs::path& path);

// A new session file (session_prefix, files/kinds.h) in the workspace with
// both tables and no rows; a name already taken is never reused.
fs::path create_session_file(const Workspace& workspace);

// Inserts project rows in the order given, all in one transaction.
void write_project_rows(const fs::path& session, const std::vector<std::pair<std::string, Value>>& rows);

// Project rows and the results map, read in one transaction.
Session read_session(const fs::path& session, const LockWait& wait = {});

// A session database directly in the workspace, as the list of sessions reads it.
struct SessionFile {
    fs::path path;
    std::time_t modified = 0;
    Session contents;   // each result with its status alone, the rest NULL
};

// Hands `take` the session files directly in the workspace, most recently
// modified first, until it has taken `most` of them or none are left; `take`
// returns false for one it cannot use. A session file has a session's name
// (names_session) and passes the one check of a session database (not in
// WAL mode, both tables); anything else, and any file that cannot be read,
// is passed over. Only the newest names are opened, each read-only in one short read
// transaction; no write turn is taken.
void for_newest_sessions(const Workspace& workspace, std::size_t most,
                         const std::function<bool(const SessionFile&)>& take);

// True when `file` is a database (not in WAL mode) holding both session
// tables, whole by the engine's quick check. The tables are looked for
// first: a large database of some other program is refused without reading
// all of it.
bool is_session_database(const fs::path& file);

// A live session's bytes for download, taken as a copy (copy_session,
// store/history.h) takes them: under the engine's shared lock, so that no
// save commits halfway through; here into a file without a name, which is
// gone once its handle closes. A file that is not a session database is
// refused (SessionRefusal::invalid_format).
struct Snapshot {
    FileHandle file;
    std::uint64_t size = 0;
};
Snapshot snapshot_session(const Workspace& workspace, const fs::path& source);

}  // namespace meshval
