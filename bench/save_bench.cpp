// Throughput and latency of recording a result: save-test through the real
// HTTP server, against the same statements run straight on SQLite, at 1 and
// 8 concurrent writers on one session. Prints figures; judges nothing.
//
//   save_bench [seconds per run, default 3]
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "support.h"

namespace {

using namespace meshval;
using Clock = std::chrono::steady_clock;

constexpr int ids_per_writer = 20;   // a few inserts, then mostly updates, as in a real session

struct Figures {
    std::size_t saves = 0, failures = 0;
    double seconds = 0, p50_ms = 0, p99_ms = 0;
    double per_second() const { return seconds > 0 ? double(saves) / seconds : 0; }
};

fs::path fresh_session(const std::string& name) {
    fs::path path = temp_dir() / (name + ".db");
    init_db(path);
    SQLite::Database db(path.string(), SQLite::OPEN_READWRITE);
    db.exec("INSERT INTO project_info VALUES ('project_name', 'bench'), ('tester_name', 'bench'), "
            "('test_date', '2025-03-04')");
    return path;
}

struct Save {
    int stage;
    std::string test_id, status, notes, tester;
};

Save nth_save(int writer, long n) {
    return {writer % 5 + 1, std::to_string(writer) + "." + std::to_string(n % ids_per_writer),
            n % 3 ? "Passed" : "Failed", "run " + std::to_string(n), "writer " + std::to_string(writer)};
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
                auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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
    if (!all.empty()) {
        std::sort(all.begin(), all.end());
        f.p50_ms = all[all.size() / 2];
        f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    }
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
void save_directly(SQLite::Database& db, const Save& s) {
    SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
    SQLite::Statement lookup(db, "SELECT 1 FROM test_results WHERE stage_id = ? AND test_id = ? LIMIT 1");
    lookup.bind(1, s.stage);
    lookup.bind(2, s.test_id);
    bool exists = lookup.executeStep();
    SQLite::Statement write(db, exists ? "UPDATE test_results SET status = ?, notes = ?, tester = ?, timestamp = ? "
                                         "WHERE stage_id = ? AND test_id = ?"
                                       : "INSERT INTO test_results (status, notes, tester, timestamp, stage_id, test_id) "
                                         "VALUES (?, ?, ?, ?, ?, ?)");
    write.bind(1, s.status);
    write.bind(2, s.notes);
    write.bind(3, s.tester);
    write.bind(4, display_time());
    write.bind(5, s.stage);
    write.bind(6, s.test_id);
    write.exec();
    transaction.commit();
}

MakeWriter direct(bool connection_per_save) {
    return [connection_per_save](const fs::path& session) -> SaveFn {
        if (connection_per_save) {
            return [session](const Save& s) {
                try {
                    Connection connection = get_db_connection(session);
                    save_directly(connection.db, s);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            };
        }
        auto connection = std::make_shared<Connection>(get_db_connection(session));
        return [connection](const Save& s) {
            try {
                save_directly(connection->db, s);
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
