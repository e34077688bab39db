// Session databases: opening and creating them, recording and reading
// results, and moving whole session files in (upload) and out (copy).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <SQLiteCpp/Database.h>
#include <nlohmann/json.hpp>

#include "server/files.h"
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

// Creates project_info and test_results where they do not exist yet.
void init_db(const fs::path& path);

ProjectInfo read_project_info(SQLite::Database& db);
ResultsMap read_results(SQLite::Database& db);

// Route handlers: JSON body in, reply envelope out. Failures they do not
// answer themselves leave as exceptions.
nlohmann::json create_session(const nlohmann::json& body);
nlohmann::json save_test(const nlohmann::json& body);
nlohmann::json load_results(const nlohmann::json& body);
nlohmann::json save_db(const nlohmann::json& body);

// The `file` part of an upload form, as the server received it.
struct UploadedPart {
    bool found = false;                 // the form had a part named "file"
    std::string filename;               // the client's name for it
    std::optional<PendingFile> content; // its bytes, still without a name
};
nlohmann::json upload_db(UploadedPart& part);

// The envelope of a failure: {"success": false, "error": message}.
nlohmann::json failure(const std::string& message);

// A JSON value bound as the kind it arrived in; throws for what cannot be bound.
void bind_json(SQLite::Statement& statement, int index, const nlohmann::json& value,
               const char* field);

}  // namespace meshval
