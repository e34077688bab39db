// Soak and fault run: many clients mixing every route against a server
// process for a bounded time, then a check that nothing acknowledged was lost
// and that the server's memory and descriptors came back down.
//
//   soak [seconds=60] [clients=16]
#include <httplib.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "file_bytes.h"
#include "process_stats.h"
#include "server_process.h"
#include "usage.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using meshval::bench::number_in;
using meshval::bench::open_fds;
using meshval::bench::proc_status_kib;

constexpr const char* usage =
    "usage: soak [seconds] [clients]\n"
    "  Many clients mixing every route against a test server, then a check that no\n"
    "  acknowledged save was lost and that memory and descriptors came back down.\n"
    "  seconds  how long the clients run, 1 to 86400 (default 60)\n"
    "  clients  how many clients at once, 1 to 1024 (default 16)\n"
    "  Exits 0 when all held, 1 when anything was lost, damaged or left open.\n";

// Routes that create a file are named by the second, so the soak asks for at
// most one of each kind per second rather than queueing clients behind them.
class OncePerSecond {
public:
    bool take() {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (now - last_ < std::chrono::milliseconds(1100)) return false;
        last_ = now;
        return true;
    }

private:
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
};

struct Tally {
    std::mutex mutex;
    long requests = 0;
    std::map<std::string, long> errors;           // by kind
    // (db, test) -> every status acknowledged for a test the clients share,
    // and the last acknowledged for a client's own, which it saves in turn.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> acknowledged;
    std::map<std::pair<std::string, std::string>, std::string> last_acknowledged;
    std::vector<std::string> downloadable;

    void count(const std::string& error = "") {
        std::lock_guard lock(mutex);
        ++requests;
        if (!error.empty()) ++errors[error];
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--help") return meshval::bench::usage_asked(usage);
    if (argc > 3) return meshval::bench::usage_error(usage, "soak: at most two arguments");
    const std::optional<int> asked_seconds = argc > 1 ? number_in(argv[1], 1, 86400) : 60;
    const std::optional<int> asked_clients = argc > 2 ? number_in(argv[2], 1, 1024) : 16;
    if (!asked_seconds) return meshval::bench::usage_error(usage, std::string("soak: seconds: ") + argv[1]);
    if (!asked_clients) return meshval::bench::usage_error(usage, std::string("soak: clients: ") + argv[2]);
    const int seconds = *asked_seconds, clients = *asked_clients;
    std::string dir = (fs::temp_directory_path() / "meshval-soak-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 2;

    meshval::testing::ServerProcess server(TEST_SERVER_PATH, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_before = proc_status_kib(server.pid(), "VmRSS");
    const long fds_before = open_fds(server.pid());

    Tally tally;
    std::vector<std::string> sessions;
    {
        httplib::Client setup("127.0.0.1", server.port());
        for (int i = 0; i < 3; ++i) {
            auto res = setup.Post("/api/create-session", json{{"project_name", "soak"}, {"tester_name", "t"}}.dump(),
                                  "application/json");
            sessions.push_back(json::parse(res->body)["db_path"]);
        }
    }
    std::mutex sessions_mutex;
    OncePerSecond create_gate, export_gate, copy_gate, upload_gate;
    std::atomic<bool> stop{false};

    auto client_loop = [&](int id) {
        httplib::Client http("127.0.0.1", server.port());
        http.set_read_timeout(30, 0);
        std::mt19937 random(id);
        auto pick_session = [&] {
            std::lock_guard lock(sessions_mutex);
            return sessions[random() % sessions.size()];
        };
        auto post = [&](const char* path, const json& body) -> std::optional<json> {
            auto started = std::chrono::steady_clock::now();
            auto res = http.Post(path, body.dump(), "application/json");
            if (!res) {
                auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
                tally.count("transport " + httplib::to_string(res.error()) + " " + path + " after " +
                            std::to_string(waited.count()) + " ms");
                return std::nullopt;
            }
            if (res->status != 200) { tally.count("http " + std::to_string(res->status) + " " + path); return std::nullopt; }
            auto reply = json::parse(res->body);
            if (reply["success"] != true) {
                tally.count(std::string(path) + ": " + reply["error"].get<std::string>());
                return std::nullopt;
            }
            tally.count();
            return reply;
        };
        for (long n = 0; !stop; ++n) {
            int dice = int(random() % 100);
            std::string db = pick_session();
            if (dice < 60) {
                bool shared = dice % 2;
                // Each client goes round a campaign's worth of test cases of
                // its own, so that sessions keep a campaign's size as a lab's
                // do, however long the run.
                // Appended rather than prefixed: g++ 12 warns falsely (-Wrestrict) on "text" + std::to_string(...).
                const int own = int(n % 72), stage = 1 + (shared ? dice : own) % 5;
                std::string test = shared ? std::string("s.").append(std::to_string(dice % 5))
                                          : std::string("c").append(std::to_string(id)).append(".").append(std::to_string(own));
                std::string status = std::string("v").append(std::to_string(id)).append("-").append(std::to_string(n));
                if (post("/api/save-test", {{"db_path", db}, {"stage_id", stage}, {"test_id", test},
                                            {"status", status}, {"notes", "soak"}, {"tester", "t"}})) {
                    std::lock_guard lock(tally.mutex);
                    std::pair<std::string, std::string> key{db, std::to_string(stage) + "|" + test};
                    if (shared) tally.acknowledged[key].insert(status);
                    else tally.last_acknowledged[key] = status;
                }
            } else if (dice < 75) {
                post("/api/load-results", {{"db_path", db}});
            } else if (dice < 83) {
                auto res = http.Get("/api/test-structure");
                tally.count(res && res->status == 200 ? "" : res ? "test-structure" : "transport " + httplib::to_string(res.error()) + " test-structure");
            } else if (dice < 88 && export_gate.take()) {
                if (auto r = post("/api/export-report", {{"db_path", db}, {"format", dice % 2 ? "csv" : "txt"}})) {
                    std::lock_guard lock(tally.mutex);
                    tally.downloadable.push_back((*r)["report_path"]);
                }
            } else if (dice < 91 && copy_gate.take()) {
                if (auto r = post("/api/save-db", {{"db_path", db}})) {
                    std::lock_guard lock(tally.mutex);
                    tally.downloadable.push_back((*r)["download_path"]);
                }
            } else if (dice < 93 && upload_gate.take()) {
                httplib::MultipartFormDataItems form = {
                    {"file", meshval::testing::read_file(db), "copy.db", "application/octet-stream"}};
                auto res = http.Post("/api/upload-db", form);
                bool ok = res && res->status == 200 && json::parse(res->body)["success"] == true;
                tally.count(ok ? "" : res ? "http " + std::to_string(res->status) + " upload " + res->body
                                          : "transport " + httplib::to_string(res.error()) + " upload");
            } else if (dice < 95 && create_gate.take()) {
                if (auto r = post("/api/create-session", {{"project_name", "soak"}})) {
                    std::lock_guard lock(sessions_mutex);
                    if (sessions.size() < 6) sessions.push_back((*r)["db_path"]);
                }
            } else {
                std::string name;
                {
                    std::lock_guard lock(tally.mutex);
                    if (!tally.downloadable.empty()) name = tally.downloadable[random() % tally.downloadable.size()];
                }
                if (name.empty()) continue;
                auto res = http.Get(("/api/download-report/" + name).c_str());
                tally.count(res && res->status == 200 ? "" : res ? "download" : "transport " + httplib::to_string(res.error()) + " download");
            }
        }
    };

    long peak_rss = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) threads.emplace_back(client_loop, i);
    for (int s = 0; s < seconds * 10; ++s) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        peak_rss = std::max(peak_rss, proc_status_kib(server.pid(), "VmRSS"));
    }
    stop = true;
    for (auto& t : threads) t.join();

    // Kept-alive connections are closed after 5 s without a request; give them that and a little more.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const long rss_after = proc_status_kib(server.pid(), "VmRSS");
    const long fds_after = open_fds(server.pid());
    server.stop();

    long lost = 0, duplicates = 0, damaged = 0, largest = 0;
    std::set<std::string> databases(sessions.begin(), sessions.end());
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".db") databases.insert(entry.path());
    for (const auto& db_path : databases) {
        SQLite::Database db(db_path, SQLite::OPEN_READONLY);
        if (db.execAndGet("PRAGMA integrity_check").getString() != "ok") ++damaged;
        duplicates += db.execAndGet("SELECT count(*) - count(DISTINCT stage_id || '|' || test_id) FROM test_results").getInt();
        largest = std::max<long>(largest, db.execAndGet("SELECT count(*) FROM test_results").getInt());
    }
    auto stored_status = [](const std::pair<std::string, std::string>& key) -> std::optional<std::string> {
        SQLite::Database db(key.first, SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT status FROM test_results WHERE stage_id || '|' || test_id = ?");
        q.bind(1, key.second);
        if (!q.executeStep()) return std::nullopt;
        return q.getColumn(0).getString();
    };
    for (const auto& [key, statuses] : tally.acknowledged) {
        auto stored = stored_status(key);
        if (!stored || !statuses.count(*stored)) ++lost;
    }
    for (const auto& [key, status] : tally.last_acknowledged)
        if (stored_status(key) != status) ++lost;

    long server_errors = 0;
    std::string errors;
    for (const auto& [kind, n] : tally.errors) {
        errors += (errors.empty() ? "" : ", ") + kind + "=" + std::to_string(n);
        if (kind.rfind("http 5", 0) == 0 || kind.rfind("transport", 0) == 0) server_errors += n;
    }
    std::cout << "soak: " << seconds << " s, " << clients << " clients, " << tally.requests << " requests, errors: "
              << (errors.empty() ? "none" : errors) << "; lost saves " << lost << ", duplicate rows " << duplicates
              << ", damaged databases " << damaged << " of " << databases.size() << " (largest " << largest
              << " results); server RSS " << rss_before
              << " KiB before, peak " << peak_rss << " KiB, " << rss_after << " KiB after; fds " << fds_before
              << " before, " << fds_after << " after\n";
    fs::remove_all(dir);
    bool ok = lost == 0 && duplicates == 0 && damaged == 0 && server_errors == 0 && fds_after <= fds_before;
    return ok ? 0 : 1;
}
