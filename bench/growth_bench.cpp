// Whether the cost per result stays flat as sessions grow: export (reads and
// rendering, no file) and load-results (the handler, reply included) on
// uploaded databases of 100 to 100,000 results, made directly with SQLite.
// A sort or look-up that goes quadratic shows as time per result climbing
// with the size. Prints figures; judges nothing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "catalog/catalog.h"
#include "reports/layouts.h"
#include "server/files.h"
#include "store/store.h"

namespace {

using namespace meshval;
using Clock = std::chrono::steady_clock;

// `count` results over the five stages, ids "<stage>.<n>": the first ones are
// catalog cases, the rest ids the catalog does not know, as an upload may hold.
fs::path make_uploaded_session(std::size_t count) {
    fs::path path = temp_dir() / ("uploaded_db_growth_" + std::to_string(count) + ".db");
    fs::remove(path);
    init_db(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    SQLite::Transaction transaction(db);
    db.exec("INSERT INTO project_info VALUES ('project_name', 'Rooftop mesh'), "
            "('tester_name', 'lab-a'), ('test_date', '2025-03-04')");
    SQLite::Statement insert(db, "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) "
                                 "VALUES (?, ?, ?, ?, ?, '2025-03-04 10:00:00')");
    const char* statuses[] = {"Passed", "Passed", "Failed", "Blocked", "Not Started"};
    for (std::size_t n = 0; n < count; ++n) {
        int stage = int(n % 5) + 1;
        insert.bind(1, stage);
        insert.bind(2, std::to_string(stage) + "." + std::to_string(n / 5 + 1));
        insert.bind(3, statuses[n % 5]);
        insert.bind(4, n % 3 ? "Throughput within limits, roaming clean, see log " + std::to_string(n) : std::string());
        insert.bind(5, "tester " + std::to_string(n % 4));
        insert.exec();
        insert.reset();
    }
    transaction.commit();
    return path;
}

// Median milliseconds of `work`, repeated for about `budget_ms` (3 to 50 runs) after one warm-up.
double median_ms(const std::function<void()>& work, double budget_ms) {
    work();
    std::vector<double> runs;
    double spent = 0;
    while (runs.size() < 50 && (runs.size() < 3 || spent < budget_ms)) {
        auto start = Clock::now();
        work();
        double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        runs.push_back(ms);
        spent += ms;
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

std::size_t export_bytes(const fs::path& path, bool csv) {
    ProjectInfo project;
    ResultsMap results;
    {
        Connection connection = get_db_connection(path);
        project = read_project_info(connection.db);
        results = read_results(connection.db);
    }
    const Catalog& catalog = load_test_structure();
    std::string content = csv ? render_csv_report(results, catalog)
                              : render_text_report(project, results, catalog, display_time());
    return content.size();
}

std::size_t load_reply_bytes(const fs::path& path) {
    nlohmann::json reply = load_results({{"db_path", path.string()}});
    if (reply["success"] != true) throw std::runtime_error("load-results failed: " + reply.dump());
    return reply.dump().size();
}

}  // namespace

int main() {
    // Sessions go into a folder of their own, removed at the end.
    std::string dir = (fs::temp_directory_path() / "meshval-growth-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 2;
    setenv("TMPDIR", dir.c_str(), 1);

    const std::size_t sizes[] = {100, 1000, 10000, 100000};
    struct Line { std::size_t results; double txt, csv, load; };
    std::vector<Line> lines;

    std::printf("growth: time per result on uploaded databases (medians; export = read + render, no file; "
                "load-results = the handler + its reply's bytes)\n\n");
    std::printf("%8s %12s %9s %12s %9s %14s %9s %10s\n", "results", "export txt", "us/res", "export csv", "us/res",
                "load-results", "us/res", "reply KiB");
    for (std::size_t count : sizes) {
        fs::path path = make_uploaded_session(count);
        std::size_t reply = 0;
        Line line{count, 0, 0, 0};
        line.txt = median_ms([&] { export_bytes(path, false); }, 400);
        line.csv = median_ms([&] { export_bytes(path, true); }, 400);
        line.load = median_ms([&] { reply = load_reply_bytes(path); }, 400);
        auto per = [&](double ms) { return ms * 1000.0 / double(count); };
        std::printf("%8zu %9.2f ms %9.2f %9.2f ms %9.2f %11.2f ms %9.2f %10.0f\n", count, line.txt, per(line.txt),
                    line.csv, per(line.csv), line.load, per(line.load), double(reply) / 1024.0);
        lines.push_back(line);
        fs::remove(path);
    }

    // The per-result cost at the largest size against the smallest, and the
    // spread over all sizes (the smallest carries the fixed cost of opening).
    auto growth = [&](double Line::*field) {
        double first = lines.front().*field / double(lines.front().results);
        double last = lines.back().*field / double(lines.back().results);
        double low = 1e300, high = 0;
        for (const auto& l : lines) {
            double per = l.*field / double(l.results);
            low = std::min(low, per);
            high = std::max(high, per);
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.2f (spread %.2f)", last / first, high / low);
        return std::string(text);
    };
    std::printf("\ntime per result at 100,000 / at 100: export txt %s, csv %s, load-results %s; "
                "export target: within 2\n",
                growth(&Line::txt).c_str(), growth(&Line::csv).c_str(), growth(&Line::load).c_str());

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
