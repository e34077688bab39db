#include <sqlite3.h>

#include <SQLiteCpp/Transaction.h>

#include <thread>

#include "database.h"
#include "files/handles.h"
#include "files/kinds.h"
#include "guarded_vfs.h"
#include "store/store.h"

namespace meshval {

namespace {

constexpr auto busy_retry = std::chrono::microseconds(500);
constexpr int value_limit = 16 << 20;
constexpr int steps_between_checks = 1000;

int wait_for_lock(void* context, int attempt) {
    auto& budget = *static_cast<Connection::Budget*>(context);
    if (!budget.wait.queued || std::chrono::steady_clock::now() >= budget.wait.until) return 0;
    if (attempt > 0) budget.waited += busy_retry;
    std::this_thread::sleep_for(busy_retry);
    return 1;
}

int over_budget(void* context) {
    auto& budget = *static_cast<Connection::Budget*>(context);
    return std::chrono::steady_clock::now() - budget.opened - budget.waited > work_budget;
}

// The directory is resolved first and the final name must not be a link: a
// dangling link passes the client path rule (nothing exists to resolve), and
// following it would reach a file wherever the link points.
fs::path resolved_directory(const fs::path& path) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(path.parent_path(), ec);
    return ec ? path : dir / path.filename();
}

}  // namespace

void configure_engine() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

// A connection never leaves the thread that opened it, so the engine's lock
// around each of its calls (every column read) is left out.
Connection::Connection(const fs::path& path, int flags, const LockWait& wait)
    : budget(std::make_unique<Budget>(Budget{wait})),
      db(path.string(), flags | SQLite::OPEN_NOMUTEX, 0, guarded_vfs_name()) {
    sqlite3* handle = db.getHandle();
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, value_limit);
    sqlite3_busy_handler(handle, wait_for_lock, budget.get());
    sqlite3_progress_handler(handle, steps_between_checks, over_budget, budget.get());
    // What PRAGMA mmap_size does, without preparing a statement on every request.
    sqlite3_int64 no_map = 0;
    sqlite3_file_control(handle, "main", SQLITE_FCNTL_MMAP_SIZE, &no_map);
}

Connection get_db_connection(const fs::path& path, const LockWait& wait) {
    return Connection(resolved_directory(path), SQLite::OPEN_READWRITE | SQLite::OPEN_NOFOLLOW, wait);
}

void bind_value(SQLite::Statement& statement, int index, const Value& value) {
    struct {
        SQLite::Statement& statement;
        int index;
        void operator()(std::monostate) const { statement.bind(index); }
        void operator()(std::int64_t i) const { statement.bind(index, i); }
        void operator()(double d) const { statement.bind(index, d); }
        void operator()(const std::string& s) const { statement.bind(index, s); }
        void operator()(const Blob& b) const {
            statement.bind(index, b.bytes.data(), static_cast<int>(b.bytes.size()));
        }
    } visitor{statement, index};
    std::visit(visitor, value);
}

Value column_value(const SQLite::Column& column) {
    switch (column.getType()) {
    case SQLITE_INTEGER: return column.getInt64();
    case SQLITE_FLOAT: return column.getDouble();
    case SQLITE_TEXT: return column.getString();
    case SQLITE_BLOB:
        return Blob{std::string(static_cast<const char*>(column.getBlob()),
                                static_cast<std::size_t>(column.getBytes()))};
    default: return std::monostate{};
    }
}

void init_db(const fs::path& path) {
    Connection connection(resolved_directory(path), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW);
    connection.db.exec(
        "CREATE TABLE IF NOT EXISTS project_info (\n"
        "    name TEXT PRIMARY KEY,\n"
        "    value TEXT\n"
        ")");
    connection.db.exec(
        "CREATE TABLE IF NOT EXISTS test_results (\n"
        "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
        "    stage_id INTEGER,\n"
        "    test_id TEXT,\n"
        "    status TEXT,\n"
        "    notes TEXT,\n"
        "    tester TEXT,\n"
        "    timestamp TEXT\n"
        ")");
}

// Claimed exclusively: a second session in the same second gets the next
// second's name instead of colliding with the first one's rows.
fs::path create_session_file(const Workspace& workspace) {
    fs::path path = create_new_file(workspace, session_prefix, database_extension);
    init_db(path);
    return path;
}

void write_project_rows(const fs::path& session, const std::vector<std::pair<std::string, Value>>& rows) {
    Connection connection = get_db_connection(session);
    SQLite::Transaction transaction(connection.db);
    SQLite::Statement insert(connection.db, "INSERT INTO project_info (name, value) VALUES (?, ?)");
    for (const auto& [name, value] : rows) {
        insert.bind(1, name);
        bind_value(insert, 2, value);
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

}  // namespace meshval
