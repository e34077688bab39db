// Inside the store: connections to session databases and values in and out
// of statements.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include "files/workspace.h"
#include "guarded_vfs.h"
#include "store/store.h"
#include "store/value.h"

namespace meshval {

// An open session database, opened defensively, as the engine advises for
// files from outside (a session may have been uploaded): triggers off, the
// schema untrusted, defensive mode, no memory map, values of at most 16 MiB,
// and at most work_budget of engine work (time spent waiting for a lock
// excepted) before a statement is interrupted. Statements that find the file locked
// retry every half millisecond until the request's LockWait runs out (or, for
// work outside its session's queue, not at all), so that writers from other
// programs are met fairly instead of starving behind SQLite's growing back-off.
struct Connection {
    struct Budget {
        LockWait wait;
        std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
        std::chrono::steady_clock::duration waited{};
    };
    std::unique_ptr<Budget> budget;
    SQLite::Database db;

    Connection(const fs::path& path, int flags, const LockWait& wait = {});
};

// Opens an existing session database for reading and writing.
Connection get_db_connection(const fs::path& path, const LockWait& wait = {});

// Runs `work` on session files, turning the engine's refusals into the
// store's: a file the guarded layer would not open is SessionRefusal::invalid_path,
// and an interrupted statement SessionRefusal::too_much_work. A lock met by work
// that may not wait is SessionLocked.
template <typename Work>
auto with_session_errors(const LockWait& wait, Work&& work) -> decltype(work()) {
    try {
        return work();
    } catch (const SQLite::Exception& e) {
        switch (e.getErrorCode() & 0xff) {
        case SQLITE_CANTOPEN: throw Refused(SessionRefusal::invalid_path);
        case SQLITE_INTERRUPT: throw Refused(SessionRefusal::too_much_work);
        case SQLITE_BUSY:
            if (!wait.queued) throw SessionLocked{};
            throw;
        default: throw;
        }
    }
}

void bind_value(SQLite::Statement& statement, int index, const Value& value);
Value column_value(const SQLite::Column& column);

// True when the file's header puts the database in WAL mode: its committed
// pages may then lie in a -wal file beside it, and reading it adds files.
bool in_wal_mode(int fd);

// Both tables a session needs, by their exact names; throws the engine's
// message when the file is no database.
bool has_session_tables(SQLite::Database& db);

// The one check that an open file is a session database, for everything that
// reads a session whole (the list, a copy, an upload's check): on the
// descriptor the guarded layer checked, a database in WAL mode is refused
// before the engine reads a page and adds -wal and -shm files beside it;
// then, in a read transaction that keeps the file of one moment, both
// tables must be there. Either refusal is SessionRefusal::invalid_format. Runs
// `read(fd)` inside that transaction and returns what it returns.
template <typename Read>
auto read_session_file(Connection& connection, Read&& read) -> decltype(read(0)) {
    const int fd = main_file_descriptor(connection.db.getHandle());
    if (fd < 0) throw Refused(SessionRefusal::invalid_path);
    if (in_wal_mode(fd)) throw Refused(SessionRefusal::invalid_format);
    SQLite::Transaction reading(connection.db, SQLite::TransactionBehavior::DEFERRED);
    if (!has_session_tables(connection.db)) throw Refused(SessionRefusal::invalid_format);
    return read(fd);
}

// Project rows and the results map, read on an open connection; the caller
// holds the read transaction that keeps both of one moment. With
// `status_only`, each result's notes, tester and time are left NULL: what
// counts results needs no more, and reading less is most of its time.
enum class ResultColumns { all, status_only };
Session read_contents(SQLite::Database& db, ResultColumns columns);

// The result load-results shows for a stage and test (of the rows a save
// would change, the last in table order), with the pair as it is stored;
// none when the pair has no row.
struct StoredRow {
    Value stage_id, test_id;
    Result result;
};
std::optional<StoredRow> last_row(SQLite::Database& db, const Value& stage_id, const Value& test_id);

}  // namespace meshval
