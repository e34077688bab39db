// The store's cost per request against the same statements on the engine's C
// API: what the HTTP rows of routes_bench leave once the network is taken out.
//
//   store_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "files/path_rule.h"
#include "inprocess_limits.h"
#include "store/handlers.h"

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
    for (auto _ : state) benchmark::DoNotOptimize(load_results(bench::bench_workspace(), body).dump());
}

// save-test's statements on a connection of their own, raw and through the store.
void save_raw(benchmark::State& state) {
    const fs::path session = bench::fresh_session("raw");
    long n = 0;
    for (auto _ : state) bench::save_on_own_connection(session, bench::nth_save(1, n++));
}

// The raw saves, each after 200 us in which this thread either sleeps (as a
// server does between the requests of one client) or spins, alternating in
// blocks of ten so that the disk's drift hits both alike. On a virtual
// machine whose idle processors halt, the flushes after a sleep take longer:
// a cost that no server in front of the store can avoid, and the in-process
// limits never pay.
void save_raw_after_pause(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const fs::path session = bench::fresh_session("raw_pause");
    Clock::duration spent[2]{};
    long count[2]{}, n = 0;
    for (auto _ : state) {
        const int slept = (n / 10) % 2;
        state.PauseTiming();
        const auto pause_end = Clock::now() + std::chrono::microseconds(200);
        if (slept) std::this_thread::sleep_until(pause_end);
        else while (Clock::now() < pause_end) {}
        state.ResumeTiming();
        const auto start = Clock::now();
        bench::save_on_own_connection(session, bench::nth_save(1, n++));
        spent[slept] += Clock::now() - start;
        ++count[slept];
    }
    auto mean_us = [&](int i) { return count[i] ? std::chrono::duration<double, std::micro>(spent[i]).count() / double(count[i]) : 0.0; };
    state.counters["after_spin_us"] = mean_us(0);
    state.counters["after_sleep_us"] = mean_us(1);
}

void save_store(benchmark::State& state) {
    const fs::path session = bench::fresh_session("store");
    WriteTurns turns;
    long n = 0;
    for (auto _ : state) {
        bench::Save s = bench::nth_save(1, n++);
        record_result(turns, session, {std::int64_t(s.stage), s.test_id, s.status, s.notes, s.tester});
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
                    benchmark::RegisterBenchmark("save_raw_after_pause", save_raw_after_pause),
                    benchmark::RegisterBenchmark("save_store", save_store)})
        b->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
