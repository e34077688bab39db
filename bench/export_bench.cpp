// How long an export takes as sessions grow: a full campaign of 72 results,
// and uploaded databases of 1,000 and 10,000 results. Report names carry
// one-second stamps, so the repeated runs time the export's own steps (read,
// render, write) without naming the file; one whole export_report per case,
// each in a second of its own, gives the handler's latency as a client sees it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "catalog/catalog.h"
#include "reports/layouts.h"
#include "reports/reports.h"
#include "server/files.h"
#include "store/store.h"

namespace {

using namespace meshval;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The full campaign once (72 results), or `count` results spread over the
// five stages with ids the catalog does not know past its own.
fs::path make_session(const std::string& name, std::size_t count, bool campaign) {
    fs::path path = temp_dir() / name;
    fs::remove(path);
    init_db(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    db.exec("INSERT INTO project_info VALUES ('project_name', 'Rooftop mesh'), "
            "('tester_name', 'lab-a'), ('test_date', '2025-03-04')");
    SQLite::Statement insert(db, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) "
                                 "VALUES (?, ?, ?, ?, ?, '2025-03-04 10:00:00')");
    const char* statuses[] = {"Passed", "Passed", "Failed", "Blocked", "Not Started"};
    auto add = [&](int stage, const std::string& id, std::size_t n) {
        insert.bind(1, stage);
        insert.bind(2, id);
        insert.bind(3, statuses[n % 5]);
        insert.bind(4, n % 3 ? std::string("Throughput within limits, roaming clean, see log ") + std::to_string(n)
                             : std::string());
        insert.bind(5, "tester " + std::to_string(n % 4));
        insert.exec();
        insert.reset();
    };
    std::size_t n = 0;
    if (campaign) {
        for (const auto& [stage, cases] : load_test_structure().test_cases)
            for (const auto& test_case : cases) add(stage, test_case.id, n++);
    } else {
        for (; n < count; ++n) {
            int stage = int(n % 5) + 1;
            add(stage, std::to_string(stage) + "." + std::to_string(n / 5 + 1), n);
        }
    }
    transaction.commit();
    return path;
}

struct Steps { double read = 0, render = 0, write = 0; std::size_t bytes = 0; };

Steps run_once(const fs::path& path, bool csv) {
    Steps steps;
    auto start = Clock::now();
    ProjectInfo project;
    ResultsMap results;
    {
        Connection connection = get_db_connection(path);
        project = read_project_info(connection.db);
        results = read_results(connection.db);
    }
    const Catalog& catalog = load_test_structure();
    steps.read = ms_since(start);

    start = Clock::now();
    std::string content = csv ? render_csv_report(results, catalog)
                              : render_text_report(project, results, catalog, display_time());
    steps.render = ms_since(start);
    steps.bytes = content.size();

    // Written and flushed as the export does; never named, so it is dropped.
    start = Clock::now();
    PendingFile report;
    report.write(content);
    report.file().sync();
    steps.write = ms_since(start);
    return steps;
}

void wait_for_fresh_second() {
    using namespace std::chrono;
    std::this_thread::sleep_until(ceil<seconds>(system_clock::now()) + milliseconds(20));
}

}  // namespace

int main() {
    struct Case { const char* label; std::size_t results; bool campaign; int runs; };
    const Case cases[] = {
        {"campaign", 72, true, 30},
        {"uploaded", 1000, false, 20},
        {"uploaded", 10000, false, 10},
    };

    std::printf("%-9s %7s %5s %9s %9s %9s %9s %11s %10s %13s\n", "session", "results", "form", "read ms",
                "render ms", "write ms", "total ms", "us/result", "KiB", "export_report");
    for (const auto& c : cases) {
        fs::path path = make_session("uploaded_db_bench_" + std::to_string(c.results) + ".db", c.results, c.campaign);
        for (bool csv : {false, true}) {
            run_once(path, csv);   // warm the page cache and the catalog
            std::vector<double> read, render, write, total;
            std::size_t bytes = 0;
            for (int i = 0; i < c.runs; ++i) {
                Steps s = run_once(path, csv);
                read.push_back(s.read);
                render.push_back(s.render);
                write.push_back(s.write);
                total.push_back(s.read + s.render + s.write);
                bytes = s.bytes;
            }

            // The handler itself, alone in its second so that no name is taken.
            wait_for_fresh_second();
            auto start = Clock::now();
            auto reply = export_report({{"db_path", path.string()}, {"format", csv ? "csv" : "txt"}});
            double whole = ms_since(start);
            if (reply["success"] != true) {
                std::fprintf(stderr, "export failed: %s\n", reply.dump().c_str());
                return 1;
            }

            std::printf("%-9s %7zu %5s %9.2f %9.2f %9.2f %9.2f %11.2f %10.1f %10.2f ms\n", c.label, c.results,
                        csv ? "csv" : "txt", median(read), median(render), median(write), median(total),
                        median(total) * 1000.0 / double(c.results), double(bytes) / 1024.0, whole);
        }
    }
    std::printf("(medians of repeated runs; write includes fsync; export_report is one whole call)\n");
    return 0;
}
