#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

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

nlohmann::json failure(const std::string& message) {
    return {{"success", false}, {"error", message}};
}

void bind_json(SQLite::Statement& statement, int index, const nlohmann::json& value,
               const char* field) {
    using nlohmann::json;
    switch (value.type()) {
    case json::value_t::null: statement.bind(index); return;
    case json::value_t::boolean: statement.bind(index, value.get<bool>() ? 1 : 0); return;
    case json::value_t::string: statement.bind(index, value.get_ref<const std::string&>()); return;
    case json::value_t::number_integer: statement.bind(index, value.get<std::int64_t>()); return;
    case json::value_t::number_float: statement.bind(index, value.get<double>()); return;
    case json::value_t::number_unsigned:
        if (value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
            statement.bind(index, value.get<std::int64_t>());
            return;
        }
        [[fallthrough]];
    case json::value_t::binary:   // how the body reader keeps integers too large for any type
        throw std::invalid_argument(std::string("Field '") + field +
                                    "' holds a whole number outside the 64-bit range");
    case json::value_t::array:
    case json::value_t::object:
        throw std::invalid_argument(std::string("Field '") + field + "' is an " + value.type_name() +
                                    ", which cannot be stored");
    case json::value_t::discarded: break;
    }
    throw std::invalid_argument(std::string("Field '") + field + "' cannot be stored");
}

nlohmann::json create_session(const nlohmann::json& body) {
    nlohmann::json project_name = body.value("project_name", nlohmann::json(""));
    nlohmann::json tester_name = body.value("tester_name", nlohmann::json(""));

    // Claimed exclusively: a second session in the same second gets the next
    // second's name instead of colliding with the first one's rows.
    fs::path path = create_new_file("mesh_test_", ".db");
    init_db(path);

    Connection connection = get_db_connection(path);
    SQLite::Transaction transaction(connection.db);
    SQLite::Statement insert(connection.db, "INSERT INTO project_info (name, value) VALUES (?, ?)");
    auto insert_row = [&](const char* name, const nlohmann::json& value) {
        insert.bind(1, name);
        bind_json(insert, 2, value, name);
        insert.exec();
        insert.reset();
    };
    insert_row("project_name", project_name);
    insert_row("tester_name", tester_name);
    insert_row("test_date", display_date());
    transaction.commit();

    return {{"success", true}, {"db_path", path.string()}};
}

}  // namespace meshval
