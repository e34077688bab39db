// Fixtures and measured work shared by the benchmarks: programs whose figures
// are read side by side build the same sessions and time the same steps.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "catalog/catalog.h"
#include "reports/layouts.h"
#include "files/clock.h"
#include "files/handles.h"
#include "files/workspace.h"
#include "store/store.h"

namespace meshval::bench {

// ---------------------------------------------------------------- timing

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`: one step's wall-clock time.
// The benchmark's workspace: the temporary directory its main() made for it.
inline const Workspace& bench_workspace() {
    static const Workspace workspace = system_workspace();
    return workspace;
}
inline const fs::path& temp_dir() { return bench_workspace().dir; }

inline double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The median of repeated runs (the upper middle one of an even count).
inline double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The 50th and 99th percentiles of a run's latencies; zeros for an empty run.
struct Percentiles {
    double p50_ms = 0, p99_ms = 0;
};

inline Percentiles percentiles(std::vector<double> ms) {
    Percentiles p;
    if (ms.empty()) return p;
    std::sort(ms.begin(), ms.end());
    p.p50_ms = ms[ms.size() / 2];
    p.p99_ms = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    return p;
}

// File names carry one-second stamps: a route that creates a file is called
// just past the start of a second of its own, so that its name is free.
inline void wait_for_fresh_second() {
    using namespace std::chrono;
    std::this_thread::sleep_until(ceil<seconds>(system_clock::now()) + milliseconds(20));
}

// -------------------------------------------------------------- sessions

namespace detail {

// A session file at `path` (replacing one there) with its project rows and the
// results that `add_results(add)` names through `add(stage, test_id)`. The n-th
// result's status, notes and tester follow from n alone, so every program (and
// every run since these rows were chosen) reads the same session.
template <class AddResults>
void make_results_session(const fs::path& path, AddResults add_results) {
    fs::remove(path);
    init_db(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    db.exec("INSERT INTO project_info VALUES ('project_name', 'Rooftop mesh'), "
            "('tester_name', 'lab-a'), ('test_date', '2025-03-04')");
    SQLite::Statement insert(db, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) "
                                 "VALUES (?, ?, ?, ?, ?, '2025-03-04 10:00:00')");
    const char* statuses[] = {"Passed", "Passed", "Failed", "Blocked", "Not Started"};
    std::size_t n = 0;
    add_results([&](int stage, const std::string& test_id) {
        insert.bind(1, stage);
        insert.bind(2, test_id);
        insert.bind(3, statuses[n % 5]);
        insert.bind(4, n % 3 ? "Throughput within limits, roaming clean, see log " + std::to_string(n)
                             : std::string());
        insert.bind(5, "tester " + std::to_string(n % 4));
        insert.exec();
        insert.reset();
        ++n;
    });
    transaction.commit();
}

}  // namespace detail

// The whole campaign once: every catalog case with a result, as a finished
// session looks when it is exported, copied or downloaded.
inline void make_campaign_session(const fs::path& path) {
    detail::make_results_session(path, [](auto add) {
        for (const auto& [stage, cases] : load_test_structure().test_cases)
            for (const auto& test_case : cases) add(stage, test_case.id);
    });
}

// `count` results over the five stages, ids "<stage>.<n/5+1>": the first ones
// are catalog cases, the rest ids the catalog does not know, as an upload may hold.
inline void make_uploaded_session(const fs::path& path, std::size_t count) {
    detail::make_results_session(path, [count](auto add) {
        for (std::size_t n = 0; n < count; ++n) {
            int stage = int(n % 5) + 1;
            add(stage, std::to_string(stage) + "." + std::to_string(n / 5 + 1));
        }
    });
}

// A session as create-session leaves it, project rows and no results: what
// the save-test runs write into.
inline void make_empty_session(const fs::path& path) {
    init_db(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO project_info VALUES ('project_name', 'bench'), ('tester_name', 'bench'), "
            "('test_date', '2025-03-04')");
}

// ---------------------------------------------------------------- export

// What export-report reads from a session before it renders.
struct ExportInput {
    ProjectInfo project;
    ResultsMap results;
};

// export-report's reads, on a connection of their own closed before rendering.
inline ExportInput read_for_export(const fs::path& path) {
    Session session = read_session(path);
    return {by_display_name(session.project), std::move(session.results)};
}

// export-report's rendering: the text or CSV report's bytes.
inline std::string render_export(const ExportInput& input, bool csv) {
    const Catalog& catalog = load_test_structure();
    return csv ? render_csv_report(input.results, catalog)
               : render_text_report(input.project, input.results, catalog, display_time());
}

// The report written and flushed as the export does; never named, so dropped
// with the handle.
inline void write_unnamed_report(const std::string& content) {
    PendingFile report(bench_workspace());
    report.write(content);
    report.file().sync();
}

// export-report's rendering as the export writes it: piece by piece into `write`.
inline void write_export(const ExportInput& input, bool csv, const ReportWriter& write) {
    const Catalog& catalog = load_test_structure();
    if (csv) write_csv_report(input.results, catalog, write);
    else write_text_report(input.project, input.results, catalog, display_time(), write);
}

// export-report's reads and writes without HTTP: the report streamed into a
// file of its own, flushed and dropped unnamed. Returns the report's size.
inline std::size_t export_to_unnamed_file(const fs::path& path, bool csv) {
    PendingFile report(bench_workspace());
    std::size_t bytes = 0;
    write_export(read_for_export(path), csv, [&](std::string_view piece) {
        report.write(piece);
        bytes += piece.size();
    });
    report.file().sync();
    return bytes;
}

// export-report's work without a file: the bytes the report would have.
inline std::size_t export_size(const fs::path& path, bool csv) {
    std::size_t bytes = 0;
    write_export(read_for_export(path), csv, [&](std::string_view piece) { bytes += piece.size(); });
    return bytes;
}

// ------------------------------------------------------------- save-test

// A few inserts, then mostly updates, as in a real session: each writer keeps
// to 20 tests of its own stage.
struct Save {
    int stage;
    std::string test_id, status, notes, tester;
};

constexpr int ids_per_writer = 20;
constexpr int saves_per_cycle = ids_per_writer * 3;

inline Save nth_save(int writer, long n) {
    return {writer % 5 + 1, std::to_string(writer) + "." + std::to_string(n % ids_per_writer),
            n % 3 ? "Passed" : "Failed", "run " + std::to_string(n % saves_per_cycle),
            "writer " + std::to_string(writer)};
}

// save-test's statements without HTTP or JSON, on a connection the caller holds.
inline void save_directly(SQLite::Database& db, const Save& s) {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement lookup(db, "SELECT 1 FROM test_results WHERE stage_id = ? AND test_id = ? LIMIT 1");
    lookup.bind(1, s.stage);
    lookup.bind(2, s.test_id);
    bool exists = lookup.executeStep();
    SQLite::Statement write(db, exists ? "UPDATE test_results SET status = ?, notes = ?, tester = ?, timestamp = ? "
                                         "WHERE stage_id = ? AND test_id = ?"
                                       : "INSERT INTO test_results (status, notes, tester, timestamp, stage_id, test_id) "
                                         "VALUES (?, ?, ?, ?, ?, ?)");
    write.bind(1, s.status);
    write.bind(2, s.notes);
    write.bind(3, s.tester);
    write.bind(4, display_time());
    write.bind(5, s.stage);
    write.bind(6, s.test_id);
    write.exec();
    transaction.commit();
}

// One save on a connection of its own, as the handler opens one per request
// (and with it the same busy handler); false when it was not recorded.
inline bool save_on_own_connection(const fs::path& session, const Save& s) {
    try {
        SQLite::Database db(session.string(), SQLite::OPEN_READWRITE);
        db.setBusyTimeout(5000);
        save_directly(db, s);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// --------------------------------------------- routes that create a file

// create-session's statements on a new file at `path`: both tables and the
// three project rows.
inline void create_session_work(const fs::path& path) {
    init_db(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    SQLite::Statement insert(db, "INSERT INTO project_info (name, value) VALUES (?, ?)");
    for (const char* name : {"project_name", "tester_name", "test_date"}) {
        insert.bind(1, name);
        insert.bind(2, "bench");
        insert.exec();
        insert.reset();
    }
    transaction.commit();
}

// save-db's reads and writes: the session's tables checked and its bytes
// copied inside one read transaction, the copy flushed and never named.
// Returns the bytes copied.
inline std::size_t copy_session_work(const fs::path& session) {
    FileHandle from(::open(session.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::vector<char> buffer(1 << 16);
    PendingFile copy(bench_workspace());
    std::size_t copied = 0;
    {
        SQLite::Database db(session.string(), SQLite::OPEN_READONLY);
        SQLite::Transaction reading(db, SQLite::TransactionBehavior::DEFERRED);
        SQLite::Statement names(db, "SELECT name FROM sqlite_master WHERE type='table'");
        while (names.executeStep()) {}
        for (off_t offset = 0;;) {
            ssize_t n = ::pread(from.get(), buffer.data(), buffer.size(), offset);
            if (n <= 0) break;
            copy.write({buffer.data(), std::size_t(n)});
            offset += n;
            copied += std::size_t(n);
        }
    }
    copy.file().sync();
    return copied;
}

// upload-db's storing: the uploaded bytes written to a new file at `path` and
// flushed, then opened and checked for its tables. Returns how many it has.
inline int store_upload_work(const fs::path& path, const std::string& bytes) {
    {
        FileHandle file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        file.write_all(bytes);
        file.sync();
    }
    SQLite::Database db(path.string(), SQLite::OPEN_READONLY);
    SQLite::Statement names(db, "SELECT name FROM sqlite_master WHERE type='table'");
    int tables = 0;
    while (names.executeStep()) ++tables;
    return tables;
}

}  // namespace meshval::bench
