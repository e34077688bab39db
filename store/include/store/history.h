// The change history: every change the service makes to a session, kept
// beside the sessions in the service's own file (history_file_name,
// files/kinds.h), which no client can name. The session files stay as they
// are: nothing of the history is ever written into them.
//
// Entries are only added. Each carries the SHA-256 digest of itself and of
// the entry before it, so that check_history() names an entry that was
// altered or removed. A save and its entry are committed together or not at
// all: the entry is committed first, marked pending, then the session, and
// the mark goes (with the history's next write). A mark that a crash left
// behind is settled by what the session holds, under the session's lock,
// before the next save or read of that session: the entry stands when the
// session holds what it says was saved, and is voided otherwise (a voided
// entry stays in the chain, hidden). Readers show no marked entry.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "files/workspace.h"
#include "store/store.h"
#include "store/value.h"

namespace meshval {

// The history of every session in one workspace. Opened when it is first
// written to; its writes are taken one at a time.
class History {
public:
    explicit History(const Workspace& workspace);
    ~History();
    History(const History&) = delete;
    History& operator=(const History&) = delete;

    struct File;   // inside the store
    File& file() { return *file_; }

private:
    std::unique_ptr<File> file_;
};

// A failure of the history's own file; the change it was to record is not made.
struct HistoryFailure : std::runtime_error {
    explicit HistoryFailure(const std::string& what)
        : std::runtime_error("The change history failed: " + what) {}
};

// Who asked for a change.
struct Author {
    std::optional<std::string> saved_by;   // the name the client gave; none: known by its address alone
    std::string client;                    // the client's address
};

// The kinds of entry, as stored and shown. Results written in a batch
// (record_results) carry their source's own word instead of save.
namespace entry_kind {
inline constexpr std::string_view save = "save";           // save-test
inline constexpr std::string_view create = "create";       // create-session
inline constexpr std::string_view upload = "upload";       // upload-db
inline constexpr std::string_view copy = "copy";           // save-db
inline constexpr std::string_view sign_off = "sign-off";
inline constexpr std::string_view set_aside = "set-aside";   // left out of the lists
inline constexpr std::string_view put_back = "put-back";     // listed again
}  // namespace entry_kind

// The values a save gives a result.
struct ResultValues {
    Value status, notes, tester;
    bool operator==(const ResultValues&) const = default;
};

struct HistoryEntry {
    std::int64_t id = 0;
    std::string kind;
    std::string time;                      // display time; a save's is the timestamp it wrote
    std::optional<std::string> saved_by;   // a sign-off's: who signed
    std::string client;
    // A change of a result (changes_result): the test case as the session
    // stores it, and its values before (none: it had no result) and after.
    bool changes_result = false;
    Value stage_id, test_id;
    std::optional<ResultValues> before;
    ResultValues after;
    // An upload's: the client's name of the file it came from; a copy's: the
    // copy's name; a sign-off's: its note (or none).
    std::optional<std::string> detail;
    std::string digest;                    // of this entry and those before it, 64 hex digits
};

// ------------------------------------------------------------ the changes

// save-test: record_result of store.h, with its entry. Nothing is stored and
// no entry added when the save is refused (record.seen) or fails.
SaveOutcome record_result(History& history, const fs::path& session, const ResultRecord& record,
                          const Author& author, const LockWait& wait = {});

// Records several results of one session in one transaction, each as
// save-test would (the last of the same test case wins) and each with its
// entry of kind `source` ("import", say; none of the other kinds'
// words): all of them, or none when any is refused (its `seen`) or anything
// fails. The outcome is that of the first refused.
SaveOutcome record_results(History& history, const fs::path& session, const std::vector<ResultRecord>& results,
                           const Author& author, std::string_view source, const LockWait& wait = {});

// create-session: a new session file with `project_rows` (create_session_file,
// write_project_rows) and its entry; the file is removed again if the entry
// cannot be written.
fs::path create_session(History& history, const Workspace& workspace,
                        const std::vector<std::pair<std::string, Value>>& project_rows, const Author& author);

// upload-db: the entry of an accepted upload, naming the file it came from.
void record_upload(History& history, const fs::path& session, const std::string& came_from, const Author& author);

// save-db: copy_session with its entry on the source, naming the copy; the
// copy is removed again if the entry cannot be written.
fs::path copy_session(History& history, const Workspace& workspace, const fs::path& source, const Author& author,
                      const LockWait& wait = {});

// Sets a session aside (`aside`), so that the lists leave it out, or puts it
// back: an entry of the history alone; the session's file is never touched.
void set_aside(History& history, const fs::path& session, bool aside, const Author& author);

// ------------------------------------------------------------ reading it

// What the history knows of a session that the list of sessions shows.
struct SessionStanding {
    bool set_aside = false;
    std::optional<std::string> uploaded_from;   // an upload's: the file it came from, as the client named it
    std::string uploaded_at;                    // and when (display time)
};
// Each session with a standing to show, by file name.
std::map<std::string, SessionStanding> session_standings(History& history);

struct HistoryQuery {
    std::optional<std::pair<Value, Value>> test_case;   // stage and test id; none: the whole session
    std::optional<std::int64_t> before;                 // only entries older than this one
    std::optional<std::int64_t> after;                  // only entries newer than this one
    std::size_t limit = 100;
};
struct HistoryPage {
    std::vector<HistoryEntry> entries;      // newest first, at most query.limit
    bool more = false;                      // older entries of the selection remain
    // For each test case of the selection (`after` included) that has any,
    // its newest change of a result, whatever the page holds: who saved it last.
    std::vector<HistoryEntry> last_saved;
};

// A session's entries (its file name is their key).
HistoryPage read_history(History& history, const fs::path& session, const HistoryQuery& query,
                         const LockWait& wait = {});

// ------------------------------------------------------------ sign-off

struct SignOff {
    HistoryEntry entry;           // kind sign_off: saved_by names who signed, detail is the note
    std::string results_digest;   // 64 hex digits, of the results as signed
    // Each status signed, and of how many test cases (the results themselves
    // are kept in the history too: what changed since is told against them).
    std::vector<std::pair<Value, std::int64_t>> counts;
};

// Records that `signed_by` signs the session off as it is now: an entry with
// the digest of its results and the results themselves.
SignOff sign_off(History& history, const fs::path& session, const std::string& signed_by,
                 const std::optional<std::string>& note, const std::string& client, const LockWait& wait = {});

// A test case whose result differs from what the newest sign-off signed.
struct CaseChange {
    Value stage_id, test_id;
    std::optional<Result> signed_result, current;   // none: no result
    std::vector<HistoryEntry> saves;                // its newest changes since the sign-off (SignOffs::most_saves_shown), oldest first
    bool outside = false;                           // not as the last of them left it: changed by another program
};
struct SignOffs {
    std::vector<SignOff> sign_offs;    // newest first
    std::string results_digest;        // of the results now
    // Since the newest sign-off, in the order of the results: at most
    // most_changes_shown of them (a campaign has 72 cases), each with its
    // newest save, so that the answer and its reading stay small however
    // long the campaign ran since; changed_count counts them all.
    std::vector<CaseChange> changed;
    std::size_t changed_count = 0;
    static constexpr std::size_t most_changes_shown = 100;
    static constexpr std::size_t most_saves_shown = 1;
};
// Read with no save of the service's to the session halfway through (in the
// session's queue): a save's entry is written before its session commits.
SignOffs read_sign_offs(History& history, const fs::path& session, const LockWait& wait = {});

// ------------------------------------------------------------ the check

enum class HistoryProblem {
    altered,            // the entry is not what was written
    removed,            // an entry that was written is gone
    snapshot_altered,   // a sign-off's results are not what was signed
};
struct HistoryFault {
    std::int64_t entry = 0;
    HistoryProblem problem;
};
struct HistoryCheck {
    std::int64_t entries = 0;          // read
    std::string head;                  // digest of the newest, 64 hex digits; empty when there is none
    std::vector<HistoryFault> faults;  // by entry, at most most_faults
    std::size_t fault_count = 0;       // all of them
    static constexpr std::size_t most_faults = 100;
};

// Reads the whole history on a connection of its own.
HistoryCheck check_history(History& history);

}  // namespace meshval
