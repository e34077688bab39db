// The in-process cost of the work behind the routes that create a file, done
// straight on the engine (bench_support.h) with no HTTP and no stamped file
// name: file names carry one-second stamps, so the routes themselves can only
// be timed once a second (routes_bench does that) and these figures are the
// limit it compares them with. Wall-clock times: the flushes to disk wait
// rather than compute. Files go into the benchmark's own workspace.
//
//   handlers_bench [Google Benchmark flags, e.g. --benchmark_out=costs.json --benchmark_out_format=json]
#include <benchmark/benchmark.h>

#include <string>

#include "bench_support.h"
#include "usage.h"

namespace {

using namespace meshval;

constexpr const char* usage =
    "usage: handlers_bench [Google Benchmark flags]\n"
    "  In-process cost of the work behind the routes that create a file, for\n"
    "  routes_bench --handlers (e.g. --benchmark_out=costs.json --benchmark_out_format=json).\n";

// Ours first, then the library's own list of flags (it exits 0 after --help).
void print_usage() {
    std::fputs(usage, stdout);
    benchmark::PrintDefaultHelp();
}

void remove_untimed(benchmark::State& state, const fs::path& path) {
    if (path.empty()) return;
    state.PauseTiming();
    std::error_code ec;
    fs::remove(path, ec);
    state.ResumeTiming();
}

// A route's work as file_works() does it, with the bytes it shows.
void file_work(benchmark::State& state, const bench::FileWork& work) {
    bench::Made made;
    for (auto _ : state) {
        made = work.run();
        remove_untimed(state, made.file);
    }
    if (work.shown == bench::FileWork::Bytes::written) state.counters["report_bytes"] = double(made.bytes);
    if (work.shown == bench::FileWork::Bytes::per_second) state.SetBytesProcessed(std::int64_t(state.iterations() * made.bytes));
}

// The store's own table creation, beside create_session's done directly.
void init_db_fresh(benchmark::State& state) {
    for (auto _ : state) {
        fs::path path = bench::fresh_path("init");
        init_db(path);
        remove_untimed(state, path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv, print_usage);
    if (argc > 1) return bench::usage_error(usage, std::string("handlers_bench: unknown argument ") + argv[1]);
    auto timed = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); };
    for (const auto& work : bench::file_works()) timed(benchmark::RegisterBenchmark(work.name.c_str(), file_work, work));
    timed(benchmark::RegisterBenchmark("init_db", init_db_fresh));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
