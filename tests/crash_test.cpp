// The server killed outright while saves are in flight: every save it
// acknowledged is in the database afterwards, the database is intact, and
// each save and its history entry are both there or both absent.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>

#include "files/kinds.h"
#include "server_process.h"
#include "store/store.h"
#include "support.h"

namespace meshval::testing {
namespace {

struct Acknowledged {
    std::string test_id, status;
};

TEST(Crash, AcknowledgedSavesSurviveSigkill) {
    const fs::path session = temp_dir() / "mesh_test_crash.db";
    init_db(session);
    std::mt19937 random(20261216);
    std::vector<Acknowledged> acknowledged;
    std::mutex acknowledged_mutex;
    int kills = 0;

    // 20 kills at least, and as many more as it takes to have put over 100
    // acknowledged saves at risk: a loaded machine (sanitizers, parallel suites)
    // acknowledges fewer in the same time.
    for (int round = 0; round < 20 || (acknowledged.size() <= 100 && round < 80); ++round) {
        ServerProcess server(TEST_SERVER_PATH, temp_dir().string());
        std::atomic<bool> killed{false};
        std::vector<std::thread> writers;
        for (int writer = 0; writer < 4; ++writer) {
            writers.emplace_back([&, writer] {
                httplib::Client client("127.0.0.1", server.port());
                for (int n = 0; !killed; ++n) {
                    // Every other save goes to a test shared by half the writers.
                    std::string test_id = n % 2 ? std::string("shared.")
                                                : std::string("r").append(std::to_string(round)).append(".w");
                    test_id += std::to_string(n % 2 ? writer % 2 : writer * 100000 + n);
                    nlohmann::json body = {{"db_path", session.string()}, {"stage_id", 1}, {"test_id", test_id},
                                           {"status", std::string(test_id).append("#").append(std::to_string(n))}};
                    auto res = client.Post("/api/save-test", body.dump(), "application/json");
                    if (!res) continue;
                    auto reply = nlohmann::json::parse(res->body);
                    if (reply["success"] == true) {
                        std::lock_guard lock(acknowledged_mutex);
                        acknowledged.push_back({test_id, body["status"]});
                    }
                }
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(30, 250)(random)));
        server.kill_hard();
        ++kills;
        killed = true;
        for (auto& w : writers) w.join();
    }

    SQLite::Database db(session.string(), SQLite::OPEN_READWRITE);
    EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    std::map<std::string, std::string> stored;
    SQLite::Statement rows(db, "SELECT test_id, status FROM test_results");
    int row_count = 0;
    while (rows.executeStep()) {
        ++row_count;
        stored[rows.getColumn(0).getString()] = rows.getColumn(1).getString();
    }
    EXPECT_EQ(row_count, int(stored.size())) << "a test has two rows";

    // A unique test holds exactly its acknowledged value; a shared one holds
    // a value acknowledged for it (its last writer's, which may be unacknowledged
    // when the kill came between commit and reply).
    int lost = 0;
    for (std::size_t i = 0; i < acknowledged.size(); ++i) {
        const auto& save = acknowledged[i];
        auto found = stored.find(save.test_id);
        if (found == stored.end()) { ++lost; continue; }
        if (save.test_id.rfind("shared.", 0) != 0 && found->second != save.status) ++lost;
        if (found->second.rfind(save.test_id + "#", 0) != 0) ++lost;
    }
    EXPECT_EQ(lost, 0);
    EXPECT_GE(kills, 20);
    EXPECT_GT(acknowledged.size(), 100u);

    // The history as a server started again shows it, oldest first: what a
    // kill left pending is settled by what the session holds.
    ServerProcess server(TEST_SERVER_PATH, temp_dir().string());
    httplib::Client client("127.0.0.1", server.port());
    std::vector<nlohmann::json> entries;
    for (nlohmann::json page = {{"more", true}}; page["more"] == true;) {
        nlohmann::json ask = {{"db_path", session.string()}};
        if (!entries.empty()) ask["before"] = entries.back()["id"];
        page = nlohmann::json::parse(client.Post("/api/history", ask.dump(), "application/json")->body);
        ASSERT_EQ(page["success"], true) << page;
        for (auto& entry : page["entries"]) entries.push_back(entry);
    }
    std::reverse(entries.begin(), entries.end());
    // Each test's entries go from no result through every value it was
    // given, each starting from the last one's, to the value it holds: a save
    // without its entry, or an entry without its save, breaks the line.
    std::map<std::string, nlohmann::json> last_new;
    std::set<std::pair<std::string, std::string>> recorded;
    int broken = 0;
    for (const auto& entry : entries) {
        const std::string test_id = entry["test_id"];
        auto last = last_new.find(test_id);
        const nlohmann::json expected_old = last == last_new.end() ? nlohmann::json() : last->second;
        if ((entry["old"].is_null() ? nlohmann::json() : entry["old"]["status"]) != expected_old) ++broken;
        last_new[test_id] = entry["new"]["status"];
        recorded.insert({test_id, entry["new"]["status"]});
    }
    for (const auto& [test_id, status] : stored)
        if (last_new[test_id] != status) ++broken;
    EXPECT_EQ(last_new.size(), stored.size());
    int unrecorded = 0;
    for (const auto& save : acknowledged) unrecorded += !recorded.count({save.test_id, save.status});
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(unrecorded, 0);
    auto check = nlohmann::json::parse(client.Get("/api/history-check")->body);
    EXPECT_EQ(check["intact"], true) << check;
    server.stop();   // a running service keeps the history to itself
    SQLite::Database history((temp_dir() / std::string(history_file_name)).string(), SQLite::OPEN_READONLY);
    const int voided = history.execAndGet("SELECT count(*) FROM entries WHERE kind = 'void'").getInt();
    std::printf("crash test: %d kills, %zu acknowledged saves, %d lost; %zu entries, %d saves voided by a kill "
                "before their commit\n",
                kills, acknowledged.size(), lost, entries.size(), voided);
}

}  // namespace
}  // namespace meshval::testing
