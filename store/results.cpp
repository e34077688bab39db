#include <sqlite3.h>

#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <map>
#include <stdexcept>

#include "store/store.h"

namespace meshval {

namespace {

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

bool valid_utf8(const std::string& text) {
    std::size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        char32_t code;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; code = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; code = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; code = c & 0x07; }
        else return false;
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Only an uploaded file can hold values without a JSON form; they end the
// read with a message instead of a broken reply.
const std::string& json_text(const std::string& text, const char* column) {
    if (!valid_utf8(text))
        throw std::runtime_error(std::string("Column '") + column + "' holds text that is not valid UTF-8");
    return text;
}

nlohmann::json to_json(const Value& value, const char* column) {
    struct {
        const char* column;
        nlohmann::json operator()(std::monostate) const { return nullptr; }
        nlohmann::json operator()(std::int64_t i) const { return i; }
        nlohmann::json operator()(double d) const { return d; }
        nlohmann::json operator()(const std::string& s) const { return json_text(s, column); }
        nlohmann::json operator()(const Blob&) const {
            throw std::runtime_error(std::string("Column '") + column +
                                     "' holds binary data, which has no JSON form");
        }
    } visitor{column};
    return std::visit(visitor, value);
}

// Object keys are text: a stage 3 becomes "3", other values their JSON text.
std::string json_key(const Value& value, const char* column) {
    if (const auto* text = std::get_if<std::string>(&value)) return json_text(*text, column);
    return to_json(value, column).dump();
}

// The names keep their kind here: a NULL name is the key "null" (the reports'
// "None" is display text) and a BLOB name has no JSON form like any BLOB.
nlohmann::json project_info_json(SQLite::Database& db) {
    nlohmann::json info = nlohmann::json::object();
    SQLite::Statement rows(db, "SELECT name, value FROM project_info");
    while (rows.executeStep())
        info[json_key(column_value(rows.getColumn("name")), "name")] =
            to_json(column_value(rows.getColumn("value")), "value");
    return info;
}

bool missing(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null: return true;
    case nlohmann::json::value_t::boolean: return !value.get<bool>();
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float: return value.get<double>() == 0.0;
    // json::empty() is false for every primitive, so text is asked directly.
    case nlohmann::json::value_t::string: return value.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object: return value.empty();
    default: return false;
    }
}

nlohmann::json field(const nlohmann::json& body, const char* name) {
    auto it = body.find(name);
    return it == body.end() ? nlohmann::json() : *it;
}

}  // namespace

ProjectInfo read_project_info(SQLite::Database& db) {
    ProjectInfo info;
    SQLite::Statement rows(db, "SELECT name, value FROM project_info");
    while (rows.executeStep())
        info[display_text(column_value(rows.getColumn("name")))] = column_value(rows.getColumn("value"));
    return info;
}

ResultsMap read_results(SQLite::Database& db) {
    ResultsMap results;
    std::map<Value, std::size_t> stage_place;
    std::vector<std::map<Value, std::size_t>> test_place;
    SQLite::Statement rows(db, "SELECT stage_id, test_id, status, notes, tester, timestamp FROM test_results");
    while (rows.executeStep()) {
        Value stage = column_value(rows.getColumn("stage_id"));
        auto [stage_it, new_stage] = stage_place.try_emplace(stage, results.size());
        if (new_stage) {
            results.push_back({std::move(stage), {}});
            test_place.emplace_back();
        }
        auto& tests = results[stage_it->second].tests;
        Value test = column_value(rows.getColumn("test_id"));
        Result result{column_value(rows.getColumn("status")), column_value(rows.getColumn("notes")),
                      column_value(rows.getColumn("tester")), column_value(rows.getColumn("timestamp"))};
        auto [test_it, new_test] = test_place[stage_it->second].try_emplace(test, tests.size());
        if (new_test) tests.push_back({std::move(test), std::move(result)});
        else tests[test_it->second].result = std::move(result);
    }
    return results;
}

nlohmann::json save_test(const nlohmann::json& body) {
    auto db_path = field(body, "db_path"), stage_id = field(body, "stage_id"),
         test_id = field(body, "test_id"), status = field(body, "status");
    if (missing(db_path) || missing(stage_id) || missing(test_id) || missing(status))
        return failure("Missing required fields");
    auto path = accept_client_path(db_path);
    if (!path) return failure("Invalid database path");
    auto notes = field(body, "notes"), tester = field(body, "tester");

    try {
        Connection connection = get_db_connection(*path);
        // Look-up and write in one write transaction: two saves of the same
        // test at the same moment can never both insert.
        SQLite::Transaction transaction(connection.db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement lookup(connection.db,
                                 "SELECT 1 FROM test_results WHERE stage_id = ? AND test_id = ? LIMIT 1");
        bind_json(lookup, 1, stage_id, "stage_id");
        bind_json(lookup, 2, test_id, "test_id");
        bool exists = lookup.executeStep();

        SQLite::Statement write(connection.db,
            exists ? "UPDATE test_results SET status = ?, notes = ?, tester = ?, timestamp = ? "
                     "WHERE stage_id = ? AND test_id = ?"
                   : "INSERT INTO test_results (status, notes, tester, timestamp, stage_id, test_id) "
                     "VALUES (?, ?, ?, ?, ?, ?)");
        bind_json(write, 1, status, "status");
        bind_json(write, 2, notes, "notes");
        bind_json(write, 3, tester, "tester");
        write.bind(4, display_time());
        bind_json(write, 5, stage_id, "stage_id");
        bind_json(write, 6, test_id, "test_id");
        write.exec();
        transaction.commit();
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return {{"success", true}};
}

nlohmann::json load_results(const nlohmann::json& body) {
    auto db_path = field(body, "db_path");
    auto path = accept_client_path(db_path);
    if (!path || !path_exists(*path)) return failure("Invalid database path");

    try {
        Connection connection = get_db_connection(*path);
        nlohmann::json project_json = project_info_json(connection.db);
        ResultsMap results = read_results(connection.db);

        nlohmann::json results_json = nlohmann::json::object();
        for (const auto& stage : results) {
            auto& tests = results_json[json_key(stage.stage_id, "stage_id")];
            if (!tests.is_object()) tests = nlohmann::json::object();
            for (const auto& [test_id, result] : stage.tests)
                tests[json_key(test_id, "test_id")] = {
                    {"status", to_json(result.status, "status")},
                    {"notes", to_json(result.notes, "notes")},
                    {"tester", to_json(result.tester, "tester")},
                    {"timestamp", to_json(result.timestamp, "timestamp")}};
        }
        return {{"success", true}, {"project_info", std::move(project_json)},
                {"test_results", std::move(results_json)}};
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

}  // namespace meshval
