// What the benchmarks share: a workspace of their own, timing, the sessions
// they read, and the work behind the routes that create a file, done with the
// statements the store runs (its schema, read from a session the store made),
// its busy policy and a connection per operation, but without HTTP, JSON or
// the store's own layers. Rendering and the files written are the service's
// own, the same work on both sides.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <SQLiteCpp/ExecuteMany.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "column_value.h"
#include "file_bytes.h"
#include "files/clock.h"
#include "files/handles.h"
#include "files/workspace.h"
#include "reports/layouts.h"
#include "store/store.h"

namespace meshval::bench {

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------- workspace

// A folder of its own in the system's temporary directory, removed with
// everything in it when the program ends: every file a run makes, and the
// workspace of the servers it starts.
inline const Workspace& bench_workspace() {
    static const struct Scratch {
        Workspace workspace;
        Scratch() {
            std::string dir = (system_workspace().dir / "meshval-bench-XXXXXX").string();
            if (!::mkdtemp(dir.data())) throw std::runtime_error("cannot make a folder in " + dir);
            workspace = workspace_at(dir);
        }
        ~Scratch() {
            std::error_code ec;
            fs::remove_all(workspace.dir, ec);
        }
    } scratch;
    return scratch.workspace;
}
inline const fs::path& temp_dir() { return bench_workspace().dir; }

// A name of its own in the workspace for each file a run makes.
inline fs::path fresh_path(const std::string& what) {
    static std::atomic<long> made{0};
    return temp_dir() / ("bench_" + what + "_" + std::to_string(made++) + ".db");
}

// ---------------------------------------------------------------- timing

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value at `percent` of the sorted values (the upper middle one of an even count at 50).
inline double quantile(const std::vector<double>& sorted, std::size_t percent) {
    return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * percent / 100)];
}
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return quantile(values, 50);
}

// ---------------------------------------------------- the engine, directly

// How the store opens a session: created where missing, never through a link.
inline const int session_open_flags = SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOFOLLOW;

// A connection that meets a locked file as the service does, retrying every
// half millisecond for up to 5 s; or fails at once (`wait` false).
struct Connection {
    SQLite::Database db;
    Clock::time_point busy_since;

    Connection(const fs::path& path, int flags, bool wait = true) : db(path.string(), flags) {
        if (wait) sqlite3_busy_handler(db.getHandle(), wait_for_lock, &busy_since);
    }
    static int wait_for_lock(void* context, int attempt) {
        auto& since = *static_cast<Clock::time_point*>(context);
        if (attempt == 0) since = Clock::now();
        if (Clock::now() - since >= std::chrono::seconds(5)) return 0;
        std::this_thread::sleep_for(std::chrono::microseconds(500));
        return 1;
    }
};

// The store's schema, as the statements that made a session of its own.
inline const std::vector<std::string>& session_schema() {
    static const std::vector<std::string> statements = [] {
        const fs::path model = fresh_path("schema");
        init_db(model);
        std::vector<std::string> sql;
        {
            SQLite::Database db(model.string(), SQLite::OPEN_READONLY);
            SQLite::Statement tables(db, "SELECT sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
            while (tables.executeStep()) sql.push_back(tables.getColumn(0).getString());
        }
        fs::remove(model);
        return sql;
    }();
    return statements;
}

inline void create_session_tables(SQLite::Database& db) {
    for (const auto& statement : session_schema()) db.exec(statement);
}

// -------------------------------------------------------------- sessions

struct ResultId {
    int stage;
    std::string test_id;
};

// The whole campaign once: every catalog case, as a finished session holds
// them when it is exported, copied or downloaded.
inline std::vector<ResultId> campaign_results() {
    std::vector<ResultId> ids;
    for (const auto& [stage, cases] : load_test_structure().test_cases)
        for (const auto& test_case : cases) ids.push_back({stage, test_case.id});
    return ids;
}

// `count` results over the five stages, ids "<stage>.<n/5+1>": the first ones
// are catalog cases, the rest ids the catalog does not know, as an upload may hold.
inline std::vector<ResultId> uploaded_results(std::size_t count) {
    std::vector<ResultId> ids;
    for (std::size_t n = 0; n < count; ++n) {
        int stage = int(n % 5) + 1;
        ids.push_back({stage, std::to_string(stage) + "." + std::to_string(n / 5 + 1)});
    }
    return ids;
}

// A session file at `path` (replacing one there) with its three project rows
// and a result for each of `results`: none is a session as create-session
// leaves it. The n-th result's values follow from n alone, so every program
// (and every run since these rows were chosen) reads the same session.
inline fs::path make_session(const fs::path& path, const std::vector<ResultId>& results = {}) {
    fs::remove(path);
    Connection session(path, session_open_flags, false);
    SQLite::Database& db = session.db;
    create_session_tables(db);
    SQLite::Transaction transaction(db);
    db.exec("INSERT INTO project_info VALUES ('project_name', 'Rooftop mesh'), "
            "('tester_name', 'lab-a'), ('test_date', '2025-03-04')");
    SQLite::Statement insert(db, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) "
                                 "VALUES (?, ?, ?, ?, ?, '2025-03-04 10:00:00')");
    const char* statuses[] = {"Passed", "Passed", "Failed", "Blocked", "Not Started"};
    for (std::size_t n = 0; n < results.size(); ++n) {
        SQLite::bind(insert, results[n].stage, results[n].test_id, statuses[n % 5],
                     n % 3 ? "Throughput within limits, roaming clean, see log " + std::to_string(n) : std::string(),
                     "tester " + std::to_string(n % 4));
        insert.exec();
        insert.reset();
    }
    transaction.commit();
    return path;
}

// ------------------------------------------------------- reading a session

using testing::column_value;

// A session's project rows and results in one read transaction, grouped as
// the store groups them: stages and tests in the order their first row was
// read, a later row for the same test replacing its values.
inline Session read_directly(const fs::path& path) {
    Connection connection(path, session_open_flags);
    SQLite::Database& db = connection.db;
    SQLite::Transaction reading(db);
    Session session;
    SQLite::Statement project(db, "SELECT name, value FROM project_info");
    while (project.executeStep()) session.project.push_back({column_value(project.getColumn(0)), column_value(project.getColumn(1))});
    std::map<Value, std::size_t> stage_place;
    std::vector<std::map<Value, std::size_t>> test_place;
    SQLite::Statement rows(db, "SELECT stage_id, test_id, status, notes, tester, timestamp FROM test_results");
    while (rows.executeStep()) {
        auto [stage_it, new_stage] = stage_place.try_emplace(column_value(rows.getColumn(0)), session.results.size());
        if (new_stage) {
            session.results.push_back({stage_it->first, {}});
            test_place.emplace_back();
        }
        auto& tests = session.results[stage_it->second].tests;
        Result result{column_value(rows.getColumn(2)), column_value(rows.getColumn(3)), column_value(rows.getColumn(4)),
                      column_value(rows.getColumn(5))};
        auto [test_it, new_test] = test_place[stage_it->second].try_emplace(column_value(rows.getColumn(1)), tests.size());
        if (new_test) tests.push_back({test_it->first, std::move(result)});
        else tests[test_it->second].result = std::move(result);
    }
    reading.commit();
    return session;
}

// --------------------------------------------- routes that create a file

// export-report's rendering as the export writes it: piece by piece into `write`.
inline void write_export(const Session& session, bool csv, const ReportWriter& write) {
    const Catalog& catalog = load_test_structure();
    if (csv) write_csv_report(session.results, catalog, write);
    else write_text_report(by_display_name(session.project), session.results, catalog, display_time(), write);
}

// export-report's work through the store, without a file: the bytes the report would have.
inline std::size_t export_size(const fs::path& path, bool csv) {
    std::size_t bytes = 0;
    write_export(read_session(path), csv, [&](std::string_view piece) { bytes += piece.size(); });
    return bytes;
}

// What the work behind a route that creates a file leaves: the file it named,
// to be removed outside the timing (none when it names none), and the bytes
// it wrote.
struct Made {
    fs::path file;
    std::size_t bytes = 0;
};

// export-report's reads and writes: the report streamed into a file of its
// own as the export writes it, flushed and dropped unnamed.
inline Made export_work(const fs::path& path, bool csv) {
    PendingFile report(bench_workspace());
    Made made;
    write_export(read_directly(path), csv, [&](std::string_view piece) {
        report.write(piece);
        made.bytes += piece.size();
    });
    report.file().sync();
    return made;
}

// create-session's statements on a new file, as the route runs them: one
// connection makes both tables, another writes the three project rows in
// one transaction.
inline Made create_session_work() {
    const fs::path path = fresh_path("session");
    {
        Connection tables(path, session_open_flags);
        create_session_tables(tables.db);
    }
    Connection connection(path, session_open_flags);
    SQLite::Transaction transaction(connection.db);
    SQLite::execute_many(connection.db, "INSERT INTO project_info (name, value) VALUES (?, ?)",
                         std::make_tuple("project_name", "bench"), std::make_tuple("tester_name", "bench"),
                         std::make_tuple("test_date", display_date()));
    transaction.commit();
    return {path};
}

// How many tables a file holds, each name read as the session check reads it.
inline int count_tables(SQLite::Database& db) {
    SQLite::Statement names(db, "SELECT name FROM sqlite_master WHERE type='table'");
    int tables = 0;
    for (; names.executeStep(); ++tables) names.getColumn(0).getString();
    return tables;
}

// save-db's reads and writes: the session's tables checked and its bytes
// copied inside one read transaction on a connection that waits out a
// committing save, the copy flushed and never named.
inline Made copy_session_work(const fs::path& session) {
    FileHandle from(::open(session.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!from) throw std::runtime_error("cannot open " + session.string());
    std::vector<char> buffer(1 << 16);
    PendingFile copy(bench_workspace());
    Made made;
    {
        Connection connection(session, SQLite::OPEN_READWRITE);
        SQLite::Transaction reading(connection.db);
        if (count_tables(connection.db) < 2) throw std::runtime_error("not a session: " + session.string());
        for (ssize_t n; (n = ::pread(from.get(), buffer.data(), buffer.size(), off_t(made.bytes))) > 0;) {
            copy.write({buffer.data(), std::size_t(n)});
            made.bytes += std::size_t(n);
        }
        reading.commit();
    }
    copy.file().sync();
    return made;
}

// upload-db's storing: the uploaded bytes written to a file without a name,
// flushed and named as the route names them, then opened and checked for
// both tables.
inline Made store_upload_work(const std::string& bytes) {
    static std::atomic<long> stored{0};
    PendingFile upload(bench_workspace());
    upload.write(bytes);
    fs::path path = upload.publish("bench_upload_" + std::to_string(stored++) + "_", ".db");
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    if (count_tables(db) < 2) throw std::runtime_error("not a session: " + path.string());
    return {path, bytes.size()};
}

// The campaign as a finished session holds it, at the one path both
// handlers_bench and routes_bench export, copy and upload.
inline fs::path campaign_session() {
    static const fs::path path = make_session(temp_dir() / "uploaded_db_campaign.db", campaign_results());
    return path;
}

// The work behind each route that creates a file, done in-process on the
// campaign, under the name handlers_bench gives its cost (routes_bench's
// limit for the route), and what of its bytes handlers_bench reports.
struct FileWork {
    enum class Bytes { none, written, per_second };
    std::string name;
    std::function<Made()> run;
    Bytes shown = Bytes::none;
};

inline const std::vector<FileWork>& file_works() {
    static const std::string upload = testing::read_file(campaign_session());
    static const std::vector<FileWork> works = {
        {"export_txt", [] { return export_work(campaign_session(), false); }, FileWork::Bytes::written},
        {"export_csv", [] { return export_work(campaign_session(), true); }, FileWork::Bytes::written},
        {"save_db_copy", [] { return copy_session_work(campaign_session()); }, FileWork::Bytes::per_second},
        {"upload_store", [] { return store_upload_work(upload); }, FileWork::Bytes::per_second},
        {"create_session", create_session_work},
    };
    return works;
}

inline const FileWork& file_work(std::string_view name) {
    for (const auto& work : file_works())
        if (work.name == name) return work;
    throw std::logic_error("no file work " + std::string(name));
}

}  // namespace meshval::bench
