// Inside the store: connections to session databases and values in and out
// of statements.
#pragma once

#include <chrono>
#include <memory>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

#include "files/workspace.h"
#include "store/value.h"

namespace meshval {

// An open session database. Statements that find the file locked retry every
// half millisecond for up to 5 s, so many writers on one session take turns
// fairly instead of starving behind SQLite's growing back-off.
struct Connection {
    struct BusyWait { std::chrono::steady_clock::time_point started; };
    std::unique_ptr<BusyWait> busy = std::make_unique<BusyWait>();
    SQLite::Database db;

    Connection(const fs::path& path, int flags);
};

// Opens (creating an empty file when none exists) a session database.
Connection get_db_connection(const fs::path& path);

void bind_value(SQLite::Statement& statement, int index, const Value& value);
Value column_value(const SQLite::Column& column);

}  // namespace meshval
