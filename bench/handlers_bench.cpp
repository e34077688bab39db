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

#include "file_bytes.h"
#include "bench_support.h"
#include "usage.h"

namespace {

using namespace meshval;
using bench::temp_dir;

constexpr const char* usage =
    "usage: handlers_bench [Google Benchmark flags]\n"
    "  In-process cost of the work behind the routes that create a file, for\n"
    "  routes_bench --handlers (e.g. --benchmark_out=costs.json --benchmark_out_format=json).\n";

// Ours first, then the library's own list of flags (it exits 0 after --help).
void print_usage() {
    std::fputs(usage, stdout);
    benchmark::PrintDefaultHelp();
}

fs::path campaign_path() { return temp_dir() / "uploaded_db_campaign.db"; }

void remove_untimed(benchmark::State& state, const fs::path& path) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove(path, ec);
    state.ResumeTiming();
}

// export-report's reads, its rendering and the written report flushed to disk.
void export_report_work(benchmark::State& state, bool csv) {
    const fs::path path = campaign_path();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = bench::export_to_unnamed_file(path, csv);
    state.counters["report_bytes"] = double(bytes);
}

// save-db's reads and writes: the table check and byte copy in one read transaction, the copy flushed.
void save_db_copy(benchmark::State& state) {
    const fs::path path = campaign_path();
    std::size_t copied = 0;
    for (auto _ : state) copied = bench::copy_session_work(path);
    state.SetBytesProcessed(std::int64_t(state.iterations() * copied));
}

// upload-db's storing: the uploaded bytes written, flushed and named, then
// opened and checked for both session tables.
void upload_store(benchmark::State& state) {
    const std::string bytes = testing::read_file(campaign_path());
    for (auto _ : state) remove_untimed(state, bench::store_upload_work(bytes));
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

// create-session's statements on a fresh file: both tables and the three project rows.
void create_session_fresh(benchmark::State& state) {
    for (auto _ : state) {
        fs::path path = bench::fresh_path("session");
        bench::create_session_work(path);
        remove_untimed(state, path);
    }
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
    bench::make_session(campaign_path(), bench::campaign_results());

    auto timed = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); };
    timed(benchmark::RegisterBenchmark("export_txt", export_report_work, false));
    timed(benchmark::RegisterBenchmark("export_csv", export_report_work, true));
    timed(benchmark::RegisterBenchmark("save_db_copy", save_db_copy));
    timed(benchmark::RegisterBenchmark("upload_store", upload_store));
    timed(benchmark::RegisterBenchmark("create_session", create_session_fresh));
    timed(benchmark::RegisterBenchmark("init_db", init_db_fresh));

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
