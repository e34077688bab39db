// The list of sessions over a folder as a lab's machine holds it after a long
// while: 5,000 finished sessions (every catalog case recorded), of which the
// list opens the newest 500. Its target is 200 ms for the whole reply value.
//
//   listing_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.h"
#include "file_bytes.h"
#include "api/handlers.h"
#include "usage.h"

namespace {

using namespace meshval;

constexpr const char* usage =
    "usage: listing_bench [Google Benchmark flags]\n"
    "  The list of sessions over a folder of 5,000 finished session files.\n";

constexpr int session_files = 5000;

void print_usage() {
    std::fputs(usage, stdout);
    benchmark::PrintDefaultHelp();
}

// Copies of one finished session, each a minute older than the one before.
void fill_folder(const Workspace& workspace) {
    const fs::path model = bench::make_session(workspace.dir / "model.db", bench::campaign_results());
    const std::string bytes = testing::read_file(model);
    fs::remove(model);
    const auto now = std::chrono::file_clock::now();
    for (int i = 0; i < session_files; ++i) {
        fs::path path = workspace.dir / ("mesh_test_" + std::to_string(20250000000000 + i) + ".db");
        testing::write_file(path, bytes);
        fs::last_write_time(path, now - std::chrono::minutes(i));
    }
}

void list_sessions_work(benchmark::State& state) {
    const Workspace& workspace = bench::bench_workspace();
    std::size_t listed = 0;
    for (auto _ : state) {
        nlohmann::json reply = list_sessions(workspace, nlohmann::json::object());
        listed = reply.at("sessions").size();
        benchmark::DoNotOptimize(reply);
    }
    state.counters["files"] = session_files;
    state.counters["sessions_listed"] = double(listed);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv, print_usage);
    if (argc > 1) return bench::usage_error(usage, std::string("listing_bench: unknown argument ") + argv[1]);
    fill_folder(bench::bench_workspace());
    benchmark::RegisterBenchmark("list_sessions_5000_files", list_sessions_work)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
