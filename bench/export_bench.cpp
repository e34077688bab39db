// How long an export takes as sessions grow: a full campaign of 72 results,
// and uploaded databases of 1,000 and 10,000 results. Report names carry
// one-second stamps, so the repeated runs time the export's own steps (read,
// render, write) without naming the file; one whole export_report per case,
// each in a second of its own, gives the handler's latency as a client sees it.
// Every step is the service's own: the store's reads, the reports' rendering,
// the files' pending report.
#include <cstdio>
#include <string>
#include <vector>

#include "bench_support.h"
#include "report_text.h"
#include "reports/reports.h"

namespace {

using namespace meshval;
using bench::bench_workspace;
using bench::temp_dir;
using bench::Clock;
using bench::median;
using bench::ms_since;

// export-report's rendering: the text or CSV report's bytes.
std::string render_export(const bench::ExportInput& input, bool csv) {
    const Catalog& catalog = load_test_structure();
    return csv ? render_csv_report(input.results, catalog)
               : render_text_report(input.project, input.results, catalog, display_time());
}

// The report written and flushed as the export does; never named, so dropped
// with the handle.
void write_unnamed_report(const std::string& content) {
    PendingFile report(bench_workspace());
    report.write(content);
    report.file().sync();
}

struct Steps { double read = 0, render = 0, write = 0; std::size_t bytes = 0; };

Steps run_once(const fs::path& path, bool csv) {
    Steps steps;
    auto start = Clock::now();
    bench::ExportInput input = bench::read_for_export(path);
    steps.read = ms_since(start);

    start = Clock::now();
    std::string content = render_export(input, csv);
    steps.render = ms_since(start);
    steps.bytes = content.size();

    start = Clock::now();
    write_unnamed_report(content);
    steps.write = ms_since(start);
    return steps;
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
        fs::path path = temp_dir() / ("uploaded_db_bench_" + std::to_string(c.results) + ".db");
        bench::make_session(path, c.campaign ? bench::campaign_results() : bench::uploaded_results(c.results));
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
            bench::wait_for_fresh_second();
            auto start = Clock::now();
            auto reply = export_report(bench_workspace(), {{"db_path", path.string()}, {"format", csv ? "csv" : "txt"}});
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
