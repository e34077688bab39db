// Fixtures and measured work shared by the benchmarks: programs whose figures
// are read side by side build the same sessions, drive their clients the same
// way and time the same steps.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "catalog/catalog.h"
#include "clock_support.h"
#include "files/clock.h"
#include "files/handles.h"
#include "files/workspace.h"
#include "raw_sqlite.h"
#include "reports/layouts.h"
#include "store/store.h"

namespace meshval::bench {

using testing::wait_for_fresh_second;

// ------------------------------------------------------------- workspace

// A folder of its own in the system's temporary directory, removed with
// everything in it when the program ends.
class ScratchWorkspace {
public:
    ScratchWorkspace() {
        std::string dir = (system_workspace().dir / "meshval-bench-XXXXXX").string();
        if (!::mkdtemp(dir.data())) throw std::runtime_error("cannot make a folder in " + dir);
        workspace_ = workspace_at(dir);
    }
    ScratchWorkspace(const ScratchWorkspace&) = delete;
    ScratchWorkspace& operator=(const ScratchWorkspace&) = delete;
    ~ScratchWorkspace() {
        std::error_code ec;
        fs::remove_all(workspace_.dir, ec);
    }
    const Workspace& workspace() const { return workspace_; }

private:
    Workspace workspace_;
};

// The benchmark's workspace, made on first use: every session and file it
// makes, and the workspace of the servers it starts.
inline const Workspace& bench_workspace() {
    static const ScratchWorkspace scratch;
    return scratch.workspace();
}
inline const fs::path& temp_dir() { return bench_workspace().dir; }

// ---------------------------------------------------------------- timing

using Clock = std::chrono::steady_clock;

// Milliseconds since `start`: one step's wall-clock time.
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

// --------------------------------------------------------------- clients

// One request of one client: false when it was not answered as expected.
using Request = std::function<bool(long n)>;
using MakeClient = std::function<Request(int client)>;
// The CPU time so far of whatever serves the requests.
using CpuClock = std::function<double()>;

// The latencies of one timed run, and the serving side's CPU time in it (-1 when unknown).
struct Slice {
    std::vector<double> ms;
    std::size_t failures = 0;
    double seconds = 0, cpu_seconds = -1;
};

// `clients` threads, each with a client of its own made (and used once, to
// open its connection or warm its caches) before the clock starts, for `seconds`.
inline Slice run_clients(int clients, double seconds, const MakeClient& make_client, const CpuClock& serving_cpu = {}) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::vector<std::size_t> failures(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Request request = make_client(c);
            request(0);
            ++ready;
            while (!go) std::this_thread::yield();
            auto& mine = latencies[std::size_t(c)];
            mine.reserve(1 << 16);
            for (long n = 1; Clock::now() < deadline; ++n) {
                auto start = Clock::now();
                bool ok = request(n);
                double took = ms_since(start);
                if (ok) mine.push_back(took);
                else ++failures[std::size_t(c)];
            }
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu_before = serving_cpu ? serving_cpu() : 0;
    auto started = Clock::now();
    deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    Slice slice;
    slice.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    slice.cpu_seconds = serving_cpu ? serving_cpu() - cpu_before : -1;
    for (int c = 0; c < clients; ++c) {
        slice.ms.insert(slice.ms.end(), latencies[std::size_t(c)].begin(), latencies[std::size_t(c)].end());
        slice.failures += failures[std::size_t(c)];
    }
    return slice;
}

// The figures of one or more slices of the same work.
struct Cell {
    std::size_t requests = 0, failures = 0;
    double seconds = 0, p50_ms = 0, p99_ms = 0;
    double cpu_us = -1;   // CPU time of the serving side per request; -1 when unknown
    bool measured = false;
    double per_second() const { return seconds > 0 ? double(requests) / seconds : 0; }
};

inline Cell summarise(std::vector<double> ms, std::size_t failures, double seconds) {
    Cell cell;
    cell.measured = true;
    cell.requests = ms.size();
    cell.failures = failures;
    cell.seconds = seconds;
    const Percentiles p = percentiles(std::move(ms));
    cell.p50_ms = p.p50_ms;
    cell.p99_ms = p.p99_ms;
    return cell;
}

inline Cell combine(const std::vector<Slice>& slices) {
    std::vector<double> all;
    std::size_t failures = 0;
    double seconds = 0, cpu = 0;
    bool cpu_known = true;
    for (const auto& slice : slices) {
        all.insert(all.end(), slice.ms.begin(), slice.ms.end());
        failures += slice.failures;
        seconds += slice.seconds;
        cpu += slice.cpu_seconds;
        cpu_known = cpu_known && slice.cpu_seconds >= 0;
    }
    Cell cell = summarise(std::move(all), failures, seconds);
    if (cpu_known && cell.requests > 0) cell.cpu_us = cpu * 1e6 / double(cell.requests);
    return cell;
}

// -------------------------------------------------------------- sessions

// Both session tables, with the store's own statements.
inline void create_session_tables(raw::Database& db) {
    db.exec("CREATE TABLE IF NOT EXISTS project_info (\n"
            "    name TEXT PRIMARY KEY,\n"
            "    value TEXT\n"
            ")");
    db.exec("CREATE TABLE IF NOT EXISTS test_results (\n"
            "    id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
            "    stage_id INTEGER,\n"
            "    test_id TEXT,\n"
            "    status TEXT,\n"
            "    notes TEXT,\n"
            "    tester TEXT,\n"
            "    timestamp TEXT\n"
            ")");
}

// The stage and test a fixture's result is for.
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
// leaves it. The n-th result's status, notes and tester follow from n alone,
// so every program (and every run since these rows were chosen) reads the
// same session.
inline fs::path make_session(const fs::path& path, const std::vector<ResultId>& results = {}) {
    fs::remove(path);
    raw::Database db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    create_session_tables(db);
    raw::Transaction transaction(db, "BEGIN");
    db.exec("INSERT INTO project_info VALUES ('project_name', 'Rooftop mesh'), "
            "('tester_name', 'lab-a'), ('test_date', '2025-03-04')");
    raw::Statement insert(db, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) "
                              "VALUES (?, ?, ?, ?, ?, '2025-03-04 10:00:00')");
    const char* statuses[] = {"Passed", "Passed", "Failed", "Blocked", "Not Started"};
    for (std::size_t n = 0; n < results.size(); ++n) {
        insert.bind(1, results[n].stage);
        insert.bind(2, results[n].test_id);
        insert.bind(3, statuses[n % 5]);
        insert.bind(4, n % 3 ? "Throughput within limits, roaming clean, see log " + std::to_string(n) : std::string());
        insert.bind(5, "tester " + std::to_string(n % 4));
        insert.run();
        insert.reset();
    }
    transaction.commit();
    return path;
}

// A name of its own in the workspace for each file a run makes.
inline fs::path fresh_path(const std::string& what) {
    static std::atomic<long> made{0};
    return temp_dir() / ("bench_" + what + "_" + std::to_string(made++) + ".db");
}

// A session without results under a name of its own, for a run that writes into it.
inline fs::path fresh_session(const std::string& what) { return make_session(fresh_path(what)); }

// ---------------------------------------------------------------- export

// What export-report reads from a session before it renders.
struct ExportInput {
    ProjectInfo project;
    ResultsMap results;
};

// export-report's reads, through the store as the route reads them.
inline ExportInput read_for_export(const fs::path& path) {
    Session session = read_session(path);
    return {by_display_name(session.project), std::move(session.results)};
}

// export-report's rendering as the export writes it: piece by piece into `write`.
inline void write_export(const ExportInput& input, bool csv, const ReportWriter& write) {
    const Catalog& catalog = load_test_structure();
    if (csv) write_csv_report(input.results, catalog, write);
    else write_text_report(input.project, input.results, catalog, display_time(), write);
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

}  // namespace meshval::bench
