// Reading a rig's JUnit file and planning its import, in process: a file of
// the size a rig writes (a few hundred testcases, each with its log in
// system-out, some failed or skipped, a few named twice or naming no case)
// against a session that already holds part of the campaign. Then the whole
// import as the route runs it once the form has arrived: the file read from
// its pending file, the session and its history read, the plan, and every
// result it records written with its history entry in one transaction, into
// a session of its own each time. The whole import must take well under a
// second.
//
//   junit_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>

#include <string>

#include "api/handlers.h"
#include "api/wire.h"
#include "bench_support.h"
#include "catalog/catalog.h"
#include "junit/junit.h"
#include "store/history.h"
#include "usage.h"

namespace {

using namespace meshval;

constexpr const char* usage =
    "usage: junit_bench [Google Benchmark flags]\n"
    "  Reading and planning the import of a rig-sized JUnit file, and the whole import\n"
    "  into a session with its history, in process.\n";

void print_usage() {
    std::fputs(usage, stdout);
    benchmark::PrintDefaultHelp();
}

constexpr std::size_t rig_cases = 400;
constexpr std::size_t log_bytes = 6 * 1024;

std::vector<std::string> catalog_ids(const Catalog& catalog) {
    std::vector<std::string> ids;
    for (const auto& [stage, cases] : catalog.test_cases)
        for (const TestCase& c : cases) ids.push_back(c.id);
    return ids;
}

std::string rig_file(const Catalog& catalog) {
    const auto ids = catalog_ids(catalog);
    std::string log;
    while (log.size() < log_bytes) log += "[  41.207] wlan1: associated with 02:11:22:33:44:55, RSSI -52 &amp; rate 1200 Mbit/s\n";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"nightly\">\n";
    for (std::size_t suite = 0; suite < 4; ++suite) {
        xml += "  <testsuite name=\"rig run " + std::to_string(suite) +
               "\" hostname=\"rig-7\" timestamp=\"2026-01-10T09:00:00\">\n";
        for (std::size_t i = suite; i < rig_cases; i += 4) {
            const std::string& id = ids[i % ids.size()];
            if (i % 10 == 9) xml += "    <testcase name=\"soak_" + std::to_string(i) + "\">\n";
            else if (i % 3 == 0) xml += "    <testcase name=\"" + id + " run " + std::to_string(i) + "\">\n";
            else xml += "    <testcase name=\"run " + std::to_string(i) + "\">\n      <properties><property name=\"test_id\" value=\"" + id + "\"/></properties>\n";
            if (i % 7 == 0) xml += "      <failure message=\"throughput 310 Mbit/s below 400\" type=\"AssertionError\">trace</failure>\n";
            else if (i % 11 == 0) xml += "      <skipped message=\"no 6 GHz client on the rig\"/>\n";
            xml += "      <system-out>" + log + "</system-out>\n    </testcase>\n";
        }
        xml += "  </testsuite>\n";
    }
    return xml + "</testsuites>\n";
}

// Half the campaign recorded already, by people.
ResultsMap half_recorded(const Catalog& catalog) {
    ResultsMap results;
    for (const auto& [stage, cases] : catalog.test_cases) {
        StageEntry entry{std::int64_t(stage), {}};
        for (std::size_t i = 0; i < cases.size(); i += 2)
            entry.tests.push_back({cases[i].id, {std::string("Passed"), std::string("by hand"), std::string("Bruno"),
                                                 std::string("2026-01-10 08:00:00")}});
        results.push_back(std::move(entry));
    }
    return results;
}

void read_and_plan(benchmark::State& state) {
    const Catalog& catalog = load_test_structure();
    const std::string xml = rig_file(catalog);
    const ResultsMap current = half_recorded(catalog);
    ImportPlan plan;
    for (auto _ : state) {
        plan = plan_import(read_junit(xml), catalog, current, {}, {"rig-7", false});
        benchmark::DoNotOptimize(plan);
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * xml.size()));
    state.counters["file_KiB"] = double(xml.size()) / 1024;
    state.counters["testcases"] = double(rig_cases);
    state.counters["recorded"] = double(plan.record.size());
    state.counters["kept"] = double(plan.kept.size());
    state.counters["unmatched"] = double(plan.unmatched.size());
}

// A session holding the campaign's first half, recorded by people (no
// import wrote any of it), under a name the client path rule takes.
fs::path half_recorded_session() {
    static long made = 0;
    const auto all = bench::campaign_results();
    return bench::make_session(bench::temp_dir() / ("mesh_test_import_" + std::to_string(made++) + ".db"),
                               std::vector<bench::ResultId>(all.begin(), all.begin() + long(all.size() / 2)));
}

void whole_import(benchmark::State& state) {
    const std::string xml = rig_file(load_test_structure());
    History history(bench::bench_workspace());
    nlohmann::json reply;
    for (auto _ : state) {
        state.PauseTiming();
        // What the form leaves behind: the file in its pending file, the fields beside it.
        UploadedPart part;
        part.found = true;
        part.filename = "nightly.xml";
        part.content.emplace(bench::bench_workspace());
        part.content->write(xml);
        part.fields = {{field::db_path, half_recorded_session().string()}, {field::saved_by, "rig-7"}};
        state.ResumeTiming();
        reply = import_results({bench::bench_workspace(), history, "127.0.0.1"}, part);
        if (reply[field::success] != true) {
            state.SkipWithError(reply.dump().c_str());
            return;
        }
    }
    state.SetBytesProcessed(std::int64_t(state.iterations() * xml.size()));
    state.counters["file_KiB"] = double(xml.size()) / 1024;
    state.counters["recorded"] = double(reply[field::counts][field::recorded]);
    state.counters["kept"] = double(reply[field::counts][field::kept]);
    state.counters["unmatched"] = double(reply[field::counts][field::unmatched]);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv, print_usage);
    if (argc > 1) return bench::usage_error(usage, std::string("junit_bench: unknown argument ") + argv[1]);
    benchmark::RegisterBenchmark("junit_read_and_plan", read_and_plan)->Unit(benchmark::kMillisecond);
    // Each run writes a session and its history's entries to the disk.
    benchmark::RegisterBenchmark("junit_whole_import", whole_import)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
