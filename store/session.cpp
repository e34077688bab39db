#include <sqlite3.h>

#include <SQLiteCpp/Transaction.h>

#include <thread>

#include "connection.h"
#include "files/handles.h"
#include "store/store.h"

namespace meshval {

namespace {

constexpr auto busy_timeout = std::chrono::seconds(5);
constexpr auto busy_retry = std::chrono::microseconds(500);

int wait_for_lock(void* context, int attempt) {
    auto& wait = *static_cast<Connection::BusyWait*>(context);
    auto now = std::chrono::steady_clock::now();
    if (attempt == 0) wait.started = now;
    if (now - wait.started >= busy_timeout) return 0;
    std::this_thread::sleep_for(busy_retry);
    return 1;
}

}  // namespace

void configure_engine() { sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

Connection::Connection(const fs::path& path, int flags) : db(path.string(), flags) {
    sqlite3_busy_handler(db.getHandle(), wait_for_lock, busy.get());
}

// The directory is resolved first and the final name must not be a link: a
// dangling link passes the client path rule (nothing exists to resolve), and
// following it would create the database wherever the link points.
Connection get_db_connection(const fs::path& path) {
    std::error_code ec;
    fs::path dir = fs::weakly_canonical(path.parent_path(), ec);
    fs::path target = ec ? path : dir / path.filename();
    return Connection(target, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW);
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
    Connection connection = get_db_connection(path);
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
    fs::path path = create_new_file(workspace, "mesh_test_", ".db");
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
