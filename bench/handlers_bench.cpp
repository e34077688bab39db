// The in-process cost of the work behind the routes that create a file, with
// no HTTP and no file name: file names carry one-second stamps, so the routes
// themselves can only be timed once a second (routes_bench does that) and
// these figures are the limit it compares them with. Wall-clock times: the
// flushes to disk wait rather than compute.
//
//   handlers_bench [Google Benchmark flags, e.g. --benchmark_out=costs.json --benchmark_out_format=json]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench_support.h"

namespace {

using namespace meshval;
using bench::bench_workspace;
using bench::temp_dir;

using bench::make_campaign_session;

fs::path campaign_path() { return temp_dir() / "uploaded_db_campaign.db"; }

// A name of its own for each fresh file, removed outside the timing.
fs::path fresh_name(const char* what) {
    static long counter = 0;
    return temp_dir() / (std::string("bench_") + what + "_" + std::to_string(counter++) + ".db");
}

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

// upload-db's storing: the uploaded bytes written and flushed, then opened and
// checked for both session tables.
void upload_store(benchmark::State& state) {
    std::string bytes;
    {
        std::ifstream in(campaign_path(), std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        bytes = out.str();
    }
    for (auto _ : state) {
        fs::path path = fresh_name("upload");
        benchmark::DoNotOptimize(bench::store_upload_work(path, bytes));
        remove_untimed(state, path);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * bytes.size()));
}

// create-session's statements on a fresh file: both tables and the three project rows.
void create_session_fresh(benchmark::State& state) {
    for (auto _ : state) {
        fs::path path = fresh_name("session");
        bench::create_session_work(path);
        remove_untimed(state, path);
    }
}

void init_db_fresh(benchmark::State& state) {
    for (auto _ : state) {
        fs::path path = fresh_name("init");
        init_db(path);
        remove_untimed(state, path);
    }
}

}  // namespace

int main(int argc, char** argv) {
    // Files go into a folder of their own, removed at the end.
    std::string dir = (fs::temp_directory_path() / "meshval-handlers-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 2;
    setenv("TMPDIR", dir.c_str(), 1);
    make_campaign_session(campaign_path());

    auto timed = [](benchmark::internal::Benchmark* b) { b->UseRealTime()->Unit(benchmark::kMillisecond); };
    timed(benchmark::RegisterBenchmark("export_txt", export_report_work, false));
    timed(benchmark::RegisterBenchmark("export_csv", export_report_work, true));
    timed(benchmark::RegisterBenchmark("save_db_copy", save_db_copy));
    timed(benchmark::RegisterBenchmark("upload_store", upload_store));
    timed(benchmark::RegisterBenchmark("create_session", create_session_fresh));
    timed(benchmark::RegisterBenchmark("init_db", init_db_fresh));

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
