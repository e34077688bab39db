// The store's cost per request against the same statements on the engine's C
// API: what the HTTP rows of routes_bench leave once the network is taken out.
//
//   store_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include "files/path_rule.h"
#include "inprocess_limits.h"
#include "store/routes.h"

namespace {

using namespace meshval;

fs::path campaign_path() { return bench::temp_dir() / "mesh_test_campaign.db"; }

void load_results_raw(benchmark::State& state) {
    const fs::path path = campaign_path();
    for (auto _ : state) benchmark::DoNotOptimize(bench::load_directly(path));
}

void read_session_raw(benchmark::State& state) {
    const fs::path path = campaign_path();
    for (auto _ : state) benchmark::DoNotOptimize(bench::read_directly(path));
}

void read_session_store(benchmark::State& state) {
    const fs::path path = campaign_path();
    for (auto _ : state) benchmark::DoNotOptimize(read_session(path));
}

void load_results_handler(benchmark::State& state) {
    const nlohmann::json body = {{"db_path", campaign_path().string()}};
    for (auto _ : state) benchmark::DoNotOptimize(load_results(bench::bench_workspace(), body).text);
}

// save-test's statements on a connection of their own, raw and through the store.
void save_raw(benchmark::State& state) {
    const fs::path session = bench::fresh_session("raw");
    long n = 0;
    for (auto _ : state) bench::save_on_own_connection(session, bench::nth_save(1, n++));
}

void save_store(benchmark::State& state) {
    const fs::path session = bench::fresh_session("store");
    long n = 0;
    for (auto _ : state) {
        bench::Save s = bench::nth_save(1, n++);
        record_result(session, {std::int64_t(s.stage), s.test_id, s.status, s.notes, s.tester});
    }
}

void client_path_rule(benchmark::State& state) {
    const nlohmann::json body = {{"db_path", campaign_path().string()}};
    for (auto _ : state) benchmark::DoNotOptimize(existing_client_path(bench::bench_workspace(), body));
}

}  // namespace

int main(int argc, char** argv) {
    configure_engine();
    bench::make_session(campaign_path(), bench::campaign_results());
    for (auto* b : {benchmark::RegisterBenchmark("load_results_raw", load_results_raw),
                    benchmark::RegisterBenchmark("read_session_raw", read_session_raw),
                    benchmark::RegisterBenchmark("read_session_store", read_session_store),
                    benchmark::RegisterBenchmark("load_results_handler", load_results_handler),
                    benchmark::RegisterBenchmark("client_path_rule", client_path_rule)})
        b->Unit(benchmark::kMicrosecond);
    // Saves wait for the disk: wall-clock time.
    for (auto* b : {benchmark::RegisterBenchmark("save_raw", save_raw),
                    benchmark::RegisterBenchmark("save_store", save_store)})
        b->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
