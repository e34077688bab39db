// Throughput and latency of recording a result: save-test through the real
// HTTP server, against the same statements run on SQLite's C API, at 1 and
// 8 concurrent writers on one session. Prints figures; judges nothing.
//
//   save_bench [seconds per run, default 3]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "inprocess_limits.h"
#include "support.h"

namespace {

using namespace meshval;
using bench::Cell;
using bench::MakeClient;
using bench::Request;
using bench::Save;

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

// `writers` writers saving into one fresh session for `seconds`, each after
// one untimed save that opens its connection.
Cell run(const std::string& name, int writers, double seconds, const MakeWriter& make_writer) {
    const fs::path session = bench::fresh_session(name);
    MakeClient writer = [&](int w) -> Request {
        return [w, save = make_writer(session)](long n) { return save(nth_save(w, n)); };
    };
    return bench::combine({bench::run_clients(writers, seconds, writer)});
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

// The handler's statements on the engine's C API, without HTTP or JSON. With
// a connection per save, as the handler opens one per request; or one
// connection kept per writer.
MakeWriter direct(bool connection_per_save) {
    return [connection_per_save](const fs::path& session) -> SaveFn {
        if (connection_per_save) {
            return [session](const Save& s) { return bench::save_on_own_connection(session, s); };
        }
        auto db = std::make_shared<bench::raw::Database>(session, bench::session_open_flags, bench::raw::WhenBusy::wait);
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

void print_row(const char* mode, int writers, const Cell& f) {
    std::printf("%-34s %7d %8zu %10.0f %9.2f %9.2f %8zu\n", mode, writers, f.requests, f.per_second(), f.p50_ms,
                f.p99_ms, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
    prepare_process();   // the direct runs get the server's SQLite settings
    double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    if (seconds <= 0) seconds = 3.0;

    std::printf("save-test, one session, %.1f s per run (temporary directory %s)\n\n", seconds,
                bench::temp_dir().c_str());
    std::printf("%-34s %7s %8s %10s %9s %9s %8s\n", "mode", "writers", "saves", "saves/s", "p50 ms", "p99 ms",
                "failed");

    Cell http[2], per_save[2], kept[2];
    const int writer_counts[2] = {1, 8};
    {
        meshval::testing::RunningServer server(bench::bench_workspace());
        for (int i = 0; i < 2; ++i) {
            http[i] = run("http", writer_counts[i], seconds, over_http(server));
            print_row("HTTP (keep-alive)", writer_counts[i], http[i]);
        }
    }
    for (int i = 0; i < 2; ++i) {
        per_save[i] = run("direct", writer_counts[i], seconds, direct(true));
        print_row("direct, connection per save", writer_counts[i], per_save[i]);
    }
    for (int i = 0; i < 2; ++i) {
        kept[i] = run("kept", writer_counts[i], seconds, direct(false));
        print_row("direct, one connection per writer", writer_counts[i], kept[i]);
    }

    std::printf("\nHTTP / direct (connection per save, as the handler does):\n");
    for (int i = 0; i < 2; ++i) {
        std::printf("  %d writer%s: throughput %.2f, p50 latency %.2f, p99 latency %.2f\n", writer_counts[i],
                    writer_counts[i] > 1 ? "s" : "", http[i].per_second() / std::max(per_save[i].per_second(), 1e-9),
                    http[i].p50_ms / std::max(per_save[i].p50_ms, 1e-9),
                    http[i].p99_ms / std::max(per_save[i].p99_ms, 1e-9));
    }
    return 0;
}
