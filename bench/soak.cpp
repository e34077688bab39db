// Soak and fault run: many clients mixing every route against a server
// process for a bounded time, then a check that nothing acknowledged was lost,
// that the change history is whole and holds an entry for every save, and
// that the server's memory and descriptors came back down.
//
//   soak [seconds=60] [clients=16] [server]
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
#include "files/kinds.h"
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
    "usage: soak [seconds] [clients] [server]\n"
    "  Many clients mixing every route against a test server, then a check that no\n"
    "  acknowledged save was lost, that the history is whole, and that memory and\n"
    "  descriptors came back down.\n"
    "  seconds  how long the clients run, 1 to 86400 (default 60)\n"
    "  clients  how many clients at once, 1 to 1024 (default 16)\n"
    "  server   another build's test_server (one without the history routes is\n"
    "           driven without them), for its figures beside this one's\n"
    "  Exits 0 when all held, 1 when anything was lost, damaged or left open.\n";

// Routes that create a file are named by the second, so the soak asks for at
// most one of each kind per second rather than queueing clients behind them;
// the check of the whole history, which grows all along, every ten, and a
// sign-off, which a lead makes now and then, every thirty.
class OncePerSecond {
public:
    explicit OncePerSecond(std::chrono::milliseconds every = std::chrono::milliseconds(1100)) : every_(every) {}
    bool take() {
        auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (now - last_ < every_) return false;
        last_ = now;
        return true;
    }

private:
    std::chrono::milliseconds every_;
    std::mutex mutex_;
    std::chrono::steady_clock::time_point last_{};
};

using ResultKey = std::pair<std::string, std::string>;   // (session, "stage|test")

struct Tally {
    std::mutex mutex;
    long requests = 0;
    std::map<std::string, long> errors;           // by kind
    // Every status acknowledged for a test the clients share, and the last
    // acknowledged for a client's own, which it saves in turn.
    std::map<ResultKey, std::set<std::string>> acknowledged;
    std::map<ResultKey, std::string> last_acknowledged;
    std::vector<std::string> downloadable;

    void count(const std::string& error = "") {
        std::lock_guard lock(mutex);
        ++requests;
        if (!error.empty()) ++errors[error];
    }
};

bool succeeded(const json& reply) { return reply.is_object() && reply.contains("success") && reply["success"] == true; }
bool history_intact(const json& reply) { return reply.is_object() && reply.contains("intact") && reply["intact"] == true; }

// A reply the client counts: a 200 whose JSON `pass` accepts (any 200, not
// read, without one). Otherwise the kind of failure is tallied under `what`
// and nothing is returned.
std::optional<json> counted(Tally& tally, const httplib::Result& res, const std::string& what,
                            bool (*pass)(const json&) = succeeded) {
    std::string error;
    json reply;
    if (!res) error = "transport " + httplib::to_string(res.error()) + " " + what;
    else if (res->status != 200) error = "http " + std::to_string(res->status) + " " + what;
    else if (pass && (reply = json::parse(res->body, nullptr, false), !pass(reply)))
        error = what + ": " + (reply.is_object() && reply.contains("error") && reply["error"].is_string()
                                   ? reply["error"].get<std::string>() : res->body.substr(0, 200));
    tally.count(error);
    return error.empty() ? std::optional(reply) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string_view(argv[1]) == "--help") return meshval::bench::usage_asked(usage);
    if (argc > 4) return meshval::bench::usage_error(usage, "soak: at most three arguments");
    const std::optional<int> asked_seconds = argc > 1 ? number_in(argv[1], 1, 86400) : 60;
    const std::optional<int> asked_clients = argc > 2 ? number_in(argv[2], 1, 1024) : 16;
    if (!asked_seconds) return meshval::bench::usage_error(usage, std::string("soak: seconds: ") + argv[1]);
    if (!asked_clients) return meshval::bench::usage_error(usage, std::string("soak: clients: ") + argv[2]);
    const int seconds = *asked_seconds, clients = *asked_clients;
    std::string dir = (fs::temp_directory_path() / "meshval-soak-XXXXXX").string();
    if (!mkdtemp(dir.data())) return 2;

    meshval::testing::ServerProcess server(argc > 3 ? argv[3] : TEST_SERVER_PATH, dir);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long rss_before = proc_status_kib(server.pid(), "VmRSS");
    Tally tally;
    std::vector<std::string> sessions;
    bool keeps_history = false;
    {
        httplib::Client setup("127.0.0.1", server.port());
        auto probe = setup.Get("/api/history-check");
        keeps_history = probe && probe->status == 200;
        for (int i = 0; i < 3; ++i) {
            auto res = setup.Post("/api/create-session", json{{"project_name", "soak"}, {"tester_name", "t"}}.dump(),
                                  "application/json");
            sessions.push_back(json::parse(res->body)["db_path"]);
        }
    }
    // The history the sessions' creation opened stays open: the descriptors the run must give back are counted after.
    const long fds_before = open_fds(server.pid());
    std::mutex sessions_mutex;
    OncePerSecond create_gate, export_gate, copy_gate, upload_gate, check_gate{std::chrono::seconds(10)},
        sign_off_gate{std::chrono::seconds(30)};
    std::atomic<bool> stop{false};

    auto client_loop = [&](int id) {
        httplib::Client http("127.0.0.1", server.port());
        http.set_read_timeout(30, 0);
        std::mt19937 random(id);
        auto pick_session = [&] {
            std::lock_guard lock(sessions_mutex);
            return sessions[random() % sessions.size()];
        };
        auto post = [&](const char* path, const json& body) {
            auto started = std::chrono::steady_clock::now();
            auto res = http.Post(path, body.dump(), "application/json");
            auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            return counted(tally, res, std::string(path) + (res ? "" : " after " + std::to_string(waited.count()) + " ms"));
        };
        auto remember = [&](const std::optional<json>& reply, const char* name) {
            std::lock_guard lock(tally.mutex);
            if (reply) tally.downloadable.push_back((*reply)[name]);
        };
        std::map<std::string, long> newest_seen;   // of each session's history, as the page keeps it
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
                                            {"status", status}, {"notes", "soak"}, {"tester", "t"},
                                            {"saved_by", std::string("client ").append(std::to_string(id))}})) {
                    std::lock_guard lock(tally.mutex);
                    ResultKey key{db, std::to_string(stage) + "|" + test};
                    if (shared) tally.acknowledged[key].insert(status);
                    else tally.last_acknowledged[key] = status;
                }
            } else if (dice < 72 || (dice < 75 && !keeps_history)) {
                post("/api/load-results", {{"db_path", db}});
            } else if (dice < 74) {
                // The page's reads of the history: what came since it last
                // asked, and now and then one case's entries.
                json ask = {{"db_path", db}};
                if (dice % 2) {
                    auto seen = newest_seen.find(db);
                    if (seen == newest_seen.end()) ask["limit"] = 1;   // opening the campaign: who saved each case last
                    else ask["after"] = seen->second;
                } else {
                    ask.update({{"stage_id", 1 + int(n % 5)},
                                {"test_id", std::string("s.").append(std::to_string(n % 5))}});
                }
                if (auto reply = post("/api/history", ask); reply && dice % 2 && !(*reply)["entries"].empty())
                    newest_seen[db] = (*reply)["entries"][0]["id"];
            } else if (dice < 75) {
                // The sign-off section, opened now and then.
                if (sign_off_gate.take())
                    post("/api/sign-off", {{"db_path", db}, {"signed_by", "lead"}, {"note", "soak"}});
                else
                    post(n % 4 == 0 ? "/api/sign-offs" : "/api/load-results", {{"db_path", db}});
            } else if (dice < 83) {
                counted(tally, http.Get("/api/test-structure"), "test-structure", nullptr);
            } else if (dice < 88 && export_gate.take()) {
                remember(post("/api/export-report", {{"db_path", db}, {"format", dice % 2 ? "csv" : "txt"}}), "report_path");
            } else if (dice < 91 && copy_gate.take()) {
                remember(post("/api/save-db", {{"db_path", db}}), "download_path");
            } else if (dice < 93 && upload_gate.take()) {
                httplib::MultipartFormDataItems form = {
                    {"file", meshval::testing::read_file(db), "copy.db", "application/octet-stream"}};
                counted(tally, http.Post("/api/upload-db", form), "upload");
            } else if (dice < 95 && create_gate.take()) {
                if (auto r = post("/api/create-session", {{"project_name", "soak"}})) {
                    std::lock_guard lock(sessions_mutex);
                    if (sessions.size() < 6) sessions.push_back((*r)["db_path"]);
                }
            } else if (keeps_history && dice < 96 && check_gate.take()) {
                counted(tally, http.Get("/api/history-check"), "history-check", history_intact);   // the whole chain, as it grows
            } else {
                std::string name;
                {
                    std::lock_guard lock(tally.mutex);
                    if (!tally.downloadable.empty()) name = tally.downloadable[random() % tally.downloadable.size()];
                }
                if (name.empty()) continue;
                counted(tally, http.Get(("/api/download-report/" + name).c_str()), "download", nullptr);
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
    bool history_whole = true;
    if (keeps_history) {
        httplib::Client check("127.0.0.1", server.port());
        check.set_read_timeout(600, 0);
        auto res = check.Get("/api/history-check");
        history_whole = res && res->status == 200 && history_intact(json::parse(res->body, nullptr, false));
    }
    server.stop();

    // Every acknowledged save has its entry: each stored result is what its
    // case's newest entry saved. What the history holds beyond the texts it
    // was given is its cost per entry.
    const fs::path history_path = fs::path(dir) / std::string(meshval::history_file_name);
    long entries = 0, saves_without_entry = 0;
    std::uintmax_t history_bytes = 0, text_bytes = 0;
    if (keeps_history) {
        std::error_code ec;
        for (const char* suffix : {"", "-wal"}) history_bytes += fs::file_size(history_path.string() + suffix, ec) * !ec;
        SQLite::Database history(history_path.string(), SQLite::OPEN_READONLY);
        entries = history.execAndGet("SELECT count(*) FROM entries").getInt();
        for (const char* text : {"test_id", "old_status", "old_notes", "old_tester", "new_status", "new_notes",
                                 "new_tester", "saved_by", "detail"})
            text_bytes += history.execAndGet(std::string("SELECT total(length(CAST(") + text + " AS BLOB))) FROM entries").getInt64();
        SQLite::Statement newest(history, "SELECT new_status FROM entries WHERE session = ? AND kind = 'save' AND "
                                          "stage_id || '|' || test_id = ? ORDER BY id DESC LIMIT 1");
        for (const auto& [key, status] : tally.last_acknowledged) {
            newest.bind(1, fs::path(key.first).filename().string());
            newest.bind(2, key.second);
            if (!newest.executeStep() || newest.getColumn(0).getString() != status) ++saves_without_entry;
            newest.reset();
        }
    }

    long lost = 0, duplicates = 0, damaged = 0, largest = 0;
    std::set<std::string> databases(sessions.begin(), sessions.end());
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".db" && !meshval::names_private_file(entry.path().filename().string()))
            databases.insert(entry.path());
    for (const auto& db_path : databases) {
        SQLite::Database db(db_path, SQLite::OPEN_READONLY);
        if (db.execAndGet("PRAGMA integrity_check").getString() != "ok") ++damaged;
        duplicates += db.execAndGet("SELECT count(*) - count(DISTINCT stage_id || '|' || test_id) FROM test_results").getInt();
        largest = std::max<long>(largest, db.execAndGet("SELECT count(*) FROM test_results").getInt());
    }
    auto stored_status = [](const ResultKey& key) -> std::optional<std::string> {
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
    if (keeps_history) {
        const auto per_entry = [&](std::uintmax_t bytes) { return entries ? bytes / std::uintmax_t(entries) : 0; };
        std::cout << "soak: history " << entries << " entries, " << history_bytes << " bytes ("
                  << per_entry(history_bytes) << " a entry, " << per_entry(history_bytes - std::min(text_bytes, history_bytes))
                  << " beside the " << per_entry(text_bytes) << " of texts it was given), "
                  << (history_whole ? "whole" : "NOT WHOLE") << ", last saves without their entry "
                  << saves_without_entry << "\n";
    }
    fs::remove_all(dir);
    bool ok = lost == 0 && duplicates == 0 && damaged == 0 && server_errors == 0 && fds_after <= fds_before &&
              history_whole && saves_without_entry == 0;
    return ok ? 0 : 1;
}
