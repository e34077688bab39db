// Many testers saving into one session at once: the engine's locking orders
// the writes, and no acknowledged result is lost or recorded twice.
#include <sqlite3.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "store/store.h"
#include "support.h"

namespace meshval::testing {
namespace {

using nlohmann::json;

fs::path make_session(const std::string& name) { return session_file(temp_dir() / name, project_rows("Load", "Ana")); }

class SaveConcurrency : public HttpTest {};

TEST_F(SaveConcurrency, ConcurrentSavesLoseNothingAndNeverDoubleARow) {
    const fs::path path = make_session("concurrent.db");
    constexpr int clients = 8, saves_per_client = 50, shared_ids = 5;

    struct Reply { int http_status = 0; json body; };
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> acknowledged_shared;   // test id -> statuses
    std::map<std::string, std::string> acknowledged_distinct;           // test id -> status
    std::vector<std::string> bad_replies;

    auto run_client = [&](int number) {
        auto http = client();
        http.set_keep_alive(true);
        http.set_tcp_nodelay(true);
        const bool shared = number % 2 == 0;
        for (int i = 0; i < saves_per_client; ++i) {
            // Shared clients fight over a few test ids; the others each own theirs.
            std::string test_id = shared ? "1." + std::to_string(i % shared_ids)
                                         : "2." + std::to_string(number) + "." + std::to_string(i);
            std::string status = "client " + std::to_string(number) + " save " + std::to_string(i);
            json body = {{"db_path", path}, {"stage_id", shared ? 1 : 2}, {"test_id", test_id},
                         {"status", status}, {"notes", status + " notes"}, {"tester", "tester " + std::to_string(number)}};
            auto res = http.Post("/api/save-test", body.dump(), "application/json");
            std::lock_guard lock(mutex);
            if (!res || res->status != 200) {
                bad_replies.push_back(res ? "HTTP " + std::to_string(res->status) : "no reply");
                continue;
            }
            auto reply = json::parse(res->body);
            if (reply != json{{"success", true}}) {
                bad_replies.push_back(reply.dump());
                continue;
            }
            if (shared) acknowledged_shared[test_id].insert(status);
            else acknowledged_distinct[test_id] = status;
        }
    };
    // A reader alongside, as the page reloads results while others record them.
    std::atomic<bool> writing{true};
    auto reader = std::async(std::launch::async, [&] {
        std::vector<std::string> failures;
        auto http = client();
        while (writing) {
            auto res = http.Post("/api/load-results", json{{"db_path", path}}.dump(), "application/json");
            if (!res || res->status != 200 || json::parse(res->body)["success"] != true)
                failures.push_back(res ? res->body : "no reply");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return failures;
    });
    std::vector<std::thread> threads;
    for (int number = 0; number < clients; ++number) threads.emplace_back(run_client, number);
    for (auto& thread : threads) thread.join();
    writing = false;

    EXPECT_TRUE(bad_replies.empty()) << bad_replies.size() << " failed, first: " << bad_replies.front();
    auto reader_failures = reader.get();
    EXPECT_TRUE(reader_failures.empty()) << reader_failures.front();

    SQLite::Database db(path.string());
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM (SELECT 1 FROM test_results GROUP BY stage_id, test_id "
                            "HAVING count(*) > 1)").getInt(), 0);
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM test_results").getInt(),
              shared_ids + (clients / 2) * saves_per_client);

    SQLite::Statement rows(db, "SELECT stage_id, test_id, status, notes, tester FROM test_results");
    std::size_t shared_seen = 0, distinct_seen = 0;
    while (rows.executeStep()) {
        std::string test_id = rows.getColumn("test_id").getString(), status = rows.getColumn("status").getString();
        SCOPED_TRACE(test_id);
        // Status, notes and tester of one save always travel together.
        EXPECT_EQ(rows.getColumn("notes").getString(), status + " notes");
        EXPECT_EQ("tester " + status.substr(7, status.find(' ', 7) - 7), rows.getColumn("tester").getString());
        if (rows.getColumn("stage_id").getInt() == 1) {
            ++shared_seen;
            EXPECT_EQ(acknowledged_shared[test_id].count(status), 1u) << status;
        } else {
            ++distinct_seen;
            EXPECT_EQ(acknowledged_distinct[test_id], status);
        }
    }
    EXPECT_EQ(shared_seen, acknowledged_shared.size());
    EXPECT_EQ(distinct_seen, acknowledged_distinct.size());
}

TEST_F(SaveConcurrency, AHeldLockDelaysASaveInsteadOfFailingIt) {
    const fs::path path = make_session("held.db");
    SQLite::Database holder(path.string(), SQLite::OPEN_READWRITE);
    // The waiting save takes a shared lock for an instant on each retry; the
    // holder's commit must wait that out rather than fail.
    holder.setBusyTimeout(5000);
    holder.exec("BEGIN IMMEDIATE");
    holder.exec("INSERT INTO test_results (stage_id, test_id, status) VALUES (1, '1.0', 'held')");

    auto save = std::async(std::launch::async, [&] {
        return post("/api/save-test", {{"db_path", path}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}});
    });
    // Without waiting on the lock the save would already have failed.
    EXPECT_EQ(save.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    holder.exec("COMMIT");

    EXPECT_EQ(save.get(), (json{{"success", true}}));
    SQLite::Database db(path.string());
    // The save waited for the other writer and then found its row.
    EXPECT_EQ(db.execAndGet("SELECT group_concat(status) FROM test_results").getString(), "Passed");
}

// Saves to one session take turns inside the service; the turns are per
// session, so a session whose lock another program holds delays its own
// saves only, and they all go on once it is free.
TEST_F(SaveConcurrency, SavesWaitingOnOneSessionDelayNoOtherSession) {
    const fs::path held = make_session("held-turns.db"), other = make_session("other-turns.db");
    SQLite::Database holder(held.string(), SQLite::OPEN_READWRITE);
    holder.setBusyTimeout(5000);
    holder.exec("BEGIN IMMEDIATE");

    std::vector<std::future<json>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::async(std::launch::async, [&, i] {
            return post("/api/save-test",
                        {{"db_path", held}, {"stage_id", 1}, {"test_id", "1." + std::to_string(i)}, {"status", "Passed"}});
        }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int i = 0; i < 3; ++i) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(post("/api/save-test", {{"db_path", other}, {"stage_id", 2}, {"test_id", "2." + std::to_string(i)},
                                          {"status", "Passed"}}),
                  (json{{"success", true}}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
    }
    for (auto& save : waiting) EXPECT_EQ(save.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    holder.exec("COMMIT");

    for (auto& save : waiting) EXPECT_EQ(save.get(), (json{{"success", true}}));
    SQLite::Database db(held.string());
    EXPECT_EQ(db.execAndGet("SELECT count(*) FROM test_results").getInt(), 3);
}

}  // namespace
}  // namespace meshval::testing
