// Inside the store: the history's file, and the steps with which the store's
// changes write their entries into it.
#pragma once

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "digest.h"
#include "store/history.h"

namespace meshval {

// Marks a batch whose session never committed; never shown.
inline constexpr std::string_view void_kind = "void";

// An entry before it is written.
struct EntryDraft {
    std::string kind;
    std::string session;   // the session's file name
    bool changes_result = false;
    Value stage_id, test_id;
    std::optional<ResultValues> before;
    ResultValues after;
    std::optional<std::string> saved_by;
    std::string client;
    std::string time;
    std::optional<std::string> detail;
    std::optional<Digest> results_digest;   // a sign-off's
    std::optional<std::int64_t> refers;     // a void entry's: the batch it hides
};

// An entry of `kind` for `session` by `author`, at `time` (the display time).
EntryDraft draft_entry(std::string_view kind, const fs::path& session, const Author& author, std::string time);
EntryDraft draft_entry(std::string_view kind, const fs::path& session, const Author& author);   // now

// The one connection to the history, which this process holds alone, for
// writes and reads alike, with the statements every entry takes; opened on
// first use. The history is in WAL mode with synchronous NORMAL: a commit
// writes its pages without waiting for the disk, so that a save costs
// little more than it did, and a process that dies loses nothing committed.
struct HistoryWriter;

// A batch of a save is marked in the file (the head table's marks) from
// before its session commits until the history's next write after: the
// mark is what a crash leaves to be settled. A process knows its own
// batches' outcome; those an earlier one left marked are settled by what
// their session holds.
struct Unsettled {
    std::int64_t batch = 0;     // its first entry's id
    std::int64_t entries = 0;
    std::string session;
    bool left = false;          // by an earlier process
};

struct History::File {
    fs::path path;
    std::mutex mutex;   // the members below are one thread's at a time, never while it waits for a session
    std::unique_ptr<HistoryWriter> writer;
    std::vector<Unsettled> unsettled;   // batches not known to have committed: hidden from readers
    bool marks_written = true;          // the head's marks are as `unsettled` is

    explicit File(fs::path at);
    ~File();
};

// Appends `drafts` in one transaction of the history, each chained to the one
// before; with `pending`, as one batch marked until committed() or forget().
// `also` runs in the same transaction, given the batch (the first entry's
// id). Returns the batch. Any failure is a HistoryFailure.
std::int64_t append_entries(History& history, const std::vector<EntryDraft>& drafts, bool pending,
                            const std::function<void(SQLite::Database&, std::int64_t)>& also = {});

// The batch's session committed: it is shown, and its mark goes with the next write.
void committed(History& history, std::int64_t batch);

// The batch's session did not commit: a void entry hides it. Never throws:
// a mark left behind is settled again by the next process.
void forget(History& history, std::int64_t batch, const std::string& session) noexcept;

// Settles every batch of `session` an earlier process left marked, by what
// the session holds: `db` is the session's connection, inside a
// transaction that holds its write lock (so that no save of it is halfway).
void settle_pending(History& history, const std::string& session, SQLite::Database& db);

// Runs `work`, turning the engine's and the system's failures into a HistoryFailure.
template <typename Work>
auto in_history(Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const HistoryFailure&) {
        throw;
    } catch (const std::exception& e) {
        throw HistoryFailure(e.what());
    }
}

}  // namespace meshval
