// Throughput and latency of recording a result: save-test through the real
// HTTP server, against the same statements run straight on SQLite, at 1 and
// 8 concurrent writers on one session. Prints figures; judges nothing.
//
//   save_bench [seconds per run, default 3]
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "support.h"

namespace {

using namespace meshval;
using bench::bench_workspace;
using bench::temp_dir;
using bench::Clock;
using bench::Save;

struct Figures {
    std::size_t saves = 0, failures = 0;
    double seconds = 0, p50_ms = 0, p99_ms = 0;
    double per_second() const { return seconds > 0 ? double(saves) / seconds : 0; }
};

fs::path fresh_session(const std::string& name) {
    fs::path path = temp_dir() / (name + ".db");
    bench::make_empty_session(path);
    return path;
}

// The shared saves, but with notes that never repeat within a run, as this
// bench has always written them.
Save nth_save(int writer, long n) {
    Save save = bench::nth_save(writer, n);
    save.notes = "run " + std::to_string(n);
    return save;
}

// One save: a function that returns false when the save was not acknowledged.
using SaveFn = std::function<bool(const Save&)>;
using MakeWriter = std::function<SaveFn(const fs::path&)>;

Figures run(const fs::path& session, int writers, double seconds, const MakeWriter& make_writer) {
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(writers));
    std::vector<std::size_t> failures(static_cast<std::size_t>(writers));
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            SaveFn save = make_writer(session);
            while (!go) std::this_thread::yield();
            for (long n = 0; Clock::now() < deadline; ++n) {
                auto start = Clock::now();
                bool ok = save(nth_save(w, n));
                double took = bench::ms_since(start);
                if (ok) latencies[std::size_t(w)].push_back(took);
                else ++failures[std::size_t(w)];
            }
        });
    }
    auto started = Clock::now();
    deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();

    Figures f;
    f.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (std::size_t w = 0; w < latencies.size(); ++w) {
        all.insert(all.end(), latencies[w].begin(), latencies[w].end());
        f.failures += failures[w];
    }
    f.saves = all.size();
    const bench::Percentiles p = bench::percentiles(std::move(all));
    f.p50_ms = p.p50_ms;
    f.p99_ms = p.p99_ms;
    return f;
}

// save-test through the server, one keep-alive connection per writer.
MakeWriter over_http(const meshval::testing::RunningServer& server) {
    return [&server](const fs::path& session) -> SaveFn {
        auto client = std::make_shared<httplib::Client>(server.client());
        client->set_keep_alive(true);
        client->set_tcp_nodelay(true);   // as browsers do: what remains is the server's own
        return [client, db_path = session.string()](const Save& s) {
            nlohmann::json body = {{"db_path", db_path}, {"stage_id", s.stage}, {"test_id", s.test_id},
                                   {"status", s.status}, {"notes", s.notes}, {"tester", s.tester}};
            auto res = client->Post("/api/save-test", body.dump(), "application/json");
            return res && res->status == 200 && res->body == R"({"success":true})";
        };
    };
}

// The handler's statements without HTTP or JSON. With a connection per save,
// as the handler opens one per request; or one connection kept per writer.
MakeWriter direct(bool connection_per_save) {
    return [connection_per_save](const fs::path& session) -> SaveFn {
        if (connection_per_save) {
            return [session](const Save& s) { return bench::save_on_own_connection(session, s); };
        }
        auto db = std::make_shared<SQLite::Database>(session.string(), SQLite::OPEN_READWRITE);
        db->setBusyTimeout(5000);
        return [db](const Save& s) {
            try {
                bench::save_directly(*db, s);
                return true;
            } catch (const std::exception&) {
                return false;
            }
        };
    };
}

void print_row(const char* mode, int writers, const Figures& f) {
    std::printf("%-34s %7d %8zu %10.0f %9.2f %9.2f %8zu\n", mode, writers, f.saves, f.per_second(), f.p50_ms,
                f.p99_ms, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();   // the direct runs get the server's SQLite settings
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;

    // Sessions go into a folder of their own, removed at the end.
    std::string dir = (std::filesystem::temp_directory_path() / "meshval-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 2;
    setenv("TMPDIR", dir.c_str(), 1);

    std::printf("save-test, one session, %.1f s per run (temporary directory %s)\n\n", seconds, dir.c_str());
    std::printf("%-34s %7s %8s %10s %9s %9s %8s\n", "mode", "writers", "saves", "saves/s", "p50 ms", "p99 ms",
                "failed");

    Figures http[2], per_save[2], kept[2];
    const int writer_counts[2] = {1, 8};
    {
        meshval::testing::RunningServer server;
        for (int i = 0; i < 2; ++i) {
            http[i] = run(fresh_session("http_" + std::to_string(i)), writer_counts[i], seconds, over_http(server));
            print_row("HTTP (keep-alive)", writer_counts[i], http[i]);
        }
    }
    for (int i = 0; i < 2; ++i) {
        per_save[i] = run(fresh_session("direct_" + std::to_string(i)), writer_counts[i], seconds, direct(true));
        print_row("direct, connection per save", writer_counts[i], per_save[i]);
    }
    for (int i = 0; i < 2; ++i) {
        kept[i] = run(fresh_session("kept_" + std::to_string(i)), writer_counts[i], seconds, direct(false));
        print_row("direct, one connection per writer", writer_counts[i], kept[i]);
    }

    std::printf("\nHTTP / direct (connection per save, as the handler does):\n");
    for (int i = 0; i < 2; ++i) {
        std::printf("  %d writer%s: throughput %.2f, p50 latency %.2f, p99 latency %.2f\n", writer_counts[i],
                    writer_counts[i] > 1 ? "s" : "", http[i].per_second() / std::max(per_save[i].per_second(), 1e-9),
                    http[i].p50_ms / std::max(per_save[i].p50_ms, 1e-9),
                    http[i].p99_ms / std::max(per_save[i].p99_ms, 1e-9));
    }

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
