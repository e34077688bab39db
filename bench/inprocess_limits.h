// The in-process limits the routes are held against: each route's work done
// straight on the engine's C API, with the statements the store runs, its
// busy policy and a connection per operation, but without HTTP, JSON parsing
// or the store's own layers. Rendering and the files written are the
// service's own, as they are the same work on both sides.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "files/clock.h"
#include "files/handles.h"
#include "raw_sqlite.h"

namespace meshval::bench {

// How the store opens a session: created where missing, never through a link.
inline constexpr int session_open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW;

// ------------------------------------------------------------- save-test

// save-test's statements on a connection of their own, as the route opens one
// per request: the look-up and the insert or update in one write transaction.
// False when the save was not recorded.
inline bool save_on_own_connection(const fs::path& session, const Save& s) {
    try {
        raw::Database db(session, session_open_flags, raw::WhenBusy::wait);
        raw::Transaction transaction(db, "BEGIN IMMEDIATE");
        bool exists = false;
        {
            raw::Statement lookup(db, "SELECT 1 FROM test_results WHERE stage_id = ? AND test_id = ? LIMIT 1");
            lookup.bind(1, s.stage);
            lookup.bind(2, s.test_id);
            exists = lookup.step();
        }
        raw::Statement write(db, exists ? "UPDATE test_results SET status = ?, notes = ?, tester = ?, timestamp = ? "
                                          "WHERE stage_id = ? AND test_id = ?"
                                        : "INSERT INTO test_results (status, notes, tester, timestamp, stage_id, test_id) "
                                          "VALUES (?, ?, ?, ?, ?, ?)");
        write.bind(1, s.status);
        write.bind(2, s.notes);
        write.bind(3, s.tester);
        write.bind(4, display_time());
        write.bind(5, s.stage);
        write.bind(6, s.test_id);
        write.run();
        transaction.commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ------------------------------------------------------- reading a session

inline Value column_value(const raw::Statement& row, int column) {
    switch (row.type(column)) {
    case SQLITE_INTEGER: return row.integer(column);
    case SQLITE_FLOAT: return row.real(column);
    case SQLITE_TEXT: return row.text(column);
    case SQLITE_BLOB: return Blob{row.text(column)};
    default: return std::monostate{};
    }
}

// A session's project rows and results in one read transaction, grouped as
// the store groups them: stages and tests in the order their first row was
// read, a later row for the same test replacing its values.
inline Session read_directly(const fs::path& path) {
    raw::Database db(path, session_open_flags, raw::WhenBusy::wait);
    raw::Transaction reading(db, "BEGIN DEFERRED");
    Session session;
    {
        raw::Statement rows(db, "SELECT name, value FROM project_info");
        while (rows.step()) session.project.push_back({column_value(rows, 0), column_value(rows, 1)});
    }
    std::map<Value, std::size_t> stage_place;
    std::vector<std::map<Value, std::size_t>> test_place;
    {
        raw::Statement rows(db, "SELECT stage_id, test_id, status, notes, tester, timestamp FROM test_results");
        while (rows.step()) {
            auto [stage_it, new_stage] = stage_place.try_emplace(column_value(rows, 0), session.results.size());
            if (new_stage) {
                session.results.push_back({stage_it->first, {}});
                test_place.emplace_back();
            }
            auto& tests = session.results[stage_it->second].tests;
            Result result{column_value(rows, 2), column_value(rows, 3), column_value(rows, 4), column_value(rows, 5)};
            auto [test_it, new_test] = test_place[stage_it->second].try_emplace(column_value(rows, 1), tests.size());
            if (new_test) tests.push_back({test_it->first, std::move(result)});
            else tests[test_it->second].result = std::move(result);
        }
    }
    reading.commit();
    return session;
}

// ---------------------------------------------------------- load-results

inline nlohmann::json value_json(const Value& value) {
    struct {
        nlohmann::json operator()(std::monostate) const { return nullptr; }
        nlohmann::json operator()(std::int64_t i) const { return i; }
        nlohmann::json operator()(double d) const { return d; }
        nlohmann::json operator()(const std::string& s) const { return s; }
        nlohmann::json operator()(const Blob& b) const { return b.bytes; }
    } visitor;
    return std::visit(visitor, value);
}

inline std::string key_text(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return value_json(value).dump();
}

// load-results' reads and the same reply, as bytes ready to send.
inline std::string load_directly(const fs::path& session) {
    Session contents = read_directly(session);
    nlohmann::json project = nlohmann::json::object();
    for (const auto& [name, value] : contents.project) project[key_text(name)] = value_json(value);
    nlohmann::json results = nlohmann::json::object();
    for (const auto& stage : contents.results) {
        auto& tests = results[key_text(stage.stage_id)];
        if (!tests.is_object()) tests = nlohmann::json::object();
        for (const auto& [test_id, r] : stage.tests)
            tests[key_text(test_id)] = {{"status", value_json(r.status)}, {"notes", value_json(r.notes)},
                                        {"tester", value_json(r.tester)}, {"timestamp", value_json(r.timestamp)}};
    }
    return nlohmann::json{{"success", true}, {"project_info", std::move(project)}, {"test_results", std::move(results)}}
        .dump();
}

// --------------------------------------------- routes that create a file

// export-report's reads and writes: the report streamed into a file of its
// own as the export writes it, flushed and dropped unnamed. Returns its size.
inline std::size_t export_to_unnamed_file(const fs::path& path, bool csv) {
    Session session = read_directly(path);
    PendingFile report(bench_workspace());
    std::size_t bytes = 0;
    write_export({by_display_name(session.project), std::move(session.results)}, csv, [&](std::string_view piece) {
        report.write(piece);
        bytes += piece.size();
    });
    report.file().sync();
    return bytes;
}

// create-session's statements on a new file at `path`, as the route runs
// them: one connection makes both tables, another writes the three project
// rows in one transaction.
inline void create_session_work(const fs::path& path) {
    {
        raw::Database db(path, session_open_flags, raw::WhenBusy::wait);
        create_session_tables(db);
    }
    raw::Database db(path, session_open_flags, raw::WhenBusy::wait);
    raw::Transaction transaction(db, "BEGIN");
    raw::Statement insert(db, "INSERT INTO project_info (name, value) VALUES (?, ?)");
    const std::pair<const char*, std::string> rows[] = {
        {"project_name", "bench"}, {"tester_name", "bench"}, {"test_date", display_date()}};
    for (const auto& [name, value] : rows) {
        insert.bind(1, name);
        insert.bind(2, value);
        insert.run();
        insert.reset();
    }
    transaction.commit();
}

// How many tables a file holds, each name read as the session check reads it.
inline int count_tables(raw::Database& db) {
    raw::Statement names(db, "SELECT name FROM sqlite_master WHERE type='table'");
    int tables = 0;
    for (; names.step(); ++tables) names.text(0);
    return tables;
}

// save-db's reads and writes: the session's tables checked and its bytes
// copied inside one read transaction on a connection that waits out a
// committing save, the copy flushed and never named. Returns the bytes copied.
inline std::size_t copy_session_work(const fs::path& session) {
    FileHandle from(::open(session.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) throw std::runtime_error("cannot open " + session.string());
    std::vector<char> buffer(1 << 16);
    PendingFile copy(bench_workspace());
    std::size_t copied = 0;
    {
        raw::Database db(session, SQLITE_OPEN_READWRITE, raw::WhenBusy::wait);
        raw::Transaction reading(db, "BEGIN DEFERRED");
        if (count_tables(db) < 2) throw std::runtime_error("not a session: " + session.string());
        for (off_t offset = 0;;) {
            ssize_t n = ::pread(from.get(), buffer.data(), buffer.size(), offset);
            if (n <= 0) break;
            copy.write({buffer.data(), std::size_t(n)});
            offset += n;
            copied += std::size_t(n);
        }
        reading.commit();
    }
    copy.file().sync();
    return copied;
}

// upload-db's storing: the uploaded bytes written to a file without a name,
// flushed and named as the route names them, then opened and checked for
// both tables. Returns the stored file, for removal outside the timing.
inline fs::path store_upload_work(const std::string& bytes) {
    static std::atomic<long> stored{0};
    PendingFile upload(bench_workspace());
    upload.write(bytes);
    fs::path path = upload.publish("bench_upload_" + std::to_string(stored++) + "_", ".db");
    raw::Database db(path, SQLITE_OPEN_READONLY);
    if (count_tables(db) < 2) throw std::runtime_error("not a session: " + path.string());
    return path;
}

}  // namespace meshval::bench
