// Whether the cost per result stays flat as sessions grow: export (reads and
// rendering, no file) and load-results (the handler, reply included) on
// uploaded databases of 100 to 100,000 results, made directly with SQLite.
// Both are the service's own code: what grows here grows for a client.
// A sort or look-up that goes quadratic shows as time per result climbing
// with the size. Then the list of sessions over a folder as a lab's machine
// holds it after a long while: 5,000 finished sessions (every catalog case
// recorded), of which the list opens the newest 500 (target: 200 ms for the
// whole reply value). Prints figures; judges nothing.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "api/handlers.h"
#include "file_bytes.h"
#include "usage.h"

namespace {

using namespace meshval;
using bench::bench_workspace;
using bench::temp_dir;
using bench::Clock;

constexpr const char* usage =
    "usage: growth_bench\n"
    "  Time per result of export (txt, csv) and load-results on uploaded sessions of\n"
    "  100 to 100,000 results, and the list of sessions over 5,000 session files,\n"
    "  made in a temporary folder. Takes no options.\n";

// Median milliseconds of `work`, repeated for about `budget_ms` (3 to 50 runs) after one warm-up.
double median_ms(const std::function<void()>& work, double budget_ms) {
    work();
    std::vector<double> runs;
    double spent = 0;
    while (runs.size() < 50 && (runs.size() < 3 || spent < budget_ms)) {
        auto start = Clock::now();
        work();
        double ms = bench::ms_since(start);
        runs.push_back(ms);
        spent += ms;
    }
    return bench::median(std::move(runs));
}

std::size_t load_reply_bytes(const fs::path& path) {
    std::string reply = load_results(bench_workspace(), {{"db_path", path.string()}}).text;
    if (reply.find(R"("success":true)") == std::string::npos) throw std::runtime_error("load-results failed: " + reply);
    return reply.size();
}

constexpr int session_files = 5000;

// Copies of one finished session, each a minute older than the one before.
Workspace listing_folder() {
    const fs::path dir = temp_dir() / "listing";
    fs::create_directories(dir);
    const std::string bytes = testing::read_file(bench::make_session(temp_dir() / "model.db", bench::campaign_results()));
    const auto now = std::chrono::file_clock::now();
    for (int i = 0; i < session_files; ++i) {
        fs::path path = dir / ("mesh_test_" + std::to_string(20250000000000 + i) + ".db");
        testing::write_file(path, bytes);
        fs::last_write_time(path, now - std::chrono::minutes(i));
    }
    return workspace_at(dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--help") return bench::usage_asked(usage);
    if (argc > 1) return bench::usage_error(usage, std::string("growth_bench: unknown argument ") + argv[1]);
    const std::size_t sizes[] = {100, 1000, 10000, 100000};
    struct Line { std::size_t results; double txt, csv, load; };
    std::vector<Line> lines;

    std::printf("growth: time per result on uploaded databases (medians; export = read + render in pieces, as written, but no file; "
                "load-results = the handler + its reply's bytes)\n\n");
    std::printf("%8s %12s %9s %12s %9s %14s %9s %10s\n", "results", "export txt", "us/res", "export csv", "us/res",
                "load-results", "us/res", "reply KiB");
    for (std::size_t count : sizes) {
        fs::path path = temp_dir() / ("uploaded_db_growth_" + std::to_string(count) + ".db");
        bench::make_session(path, bench::uploaded_results(count));
        std::size_t reply = 0;
        const Line line{count, median_ms([&] { bench::export_size(path, false); }, 400),
                        median_ms([&] { bench::export_size(path, true); }, 400),
                        median_ms([&] { reply = load_reply_bytes(path); }, 400)};
        auto per = [&](double ms) { return ms * 1000.0 / double(count); };
        std::printf("%8zu %9.2f ms %9.2f %9.2f ms %9.2f %11.2f ms %9.2f %10.0f\n", count, line.txt, per(line.txt),
                    line.csv, per(line.csv), line.load, per(line.load), double(reply) / 1024.0);
        lines.push_back(line);
        fs::remove(path);
    }

    // The per-result cost at the largest size against the smallest, and the
    // spread over all sizes (the smallest carries the fixed cost of opening).
    auto growth = [&](double Line::*field) {
        std::vector<double> per;
        for (const auto& l : lines) per.push_back(l.*field / double(l.results));
        auto [low, high] = std::minmax_element(per.begin(), per.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.2f (spread %.2f)", per.back() / per.front(), *high / *low);
        return std::string(text);
    };
    std::printf("\ntime per result at 100,000 / at 100: export txt %s, csv %s, load-results %s; "
                "export target: within 2\n",
                growth(&Line::txt).c_str(), growth(&Line::csv).c_str(), growth(&Line::load).c_str());

    const Workspace listing = listing_folder();
    History history(listing);
    const Call call{listing, history, "bench"};
    std::size_t listed = 0;
    double list_ms = median_ms([&] { listed = list_sessions(call, nlohmann::json::object()).at("sessions").size(); }, 2000);
    std::printf("\nlist of sessions over %d finished session files: %.2f ms (median), %zu listed; target 200 ms\n",
                session_files, list_ms, listed);
    return 0;
}
