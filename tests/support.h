// Shared by the suites: a real meshval server on a free loopback port, and
// small helpers for reading the databases it writes.
#pragma once

#include <httplib.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "clock_support.h"
#include "file_bytes.h"
#include "api/envelope.h"
#include "files/clock.h"
#include "files/handles.h"
#include "files/path_rule.h"
#include "files/workspace.h"
#include "server/server.h"
#include "store/store.h"

namespace meshval::testing {

// The suite's workspace: the fresh folder test_main.cpp makes the process's
// temporary directory before any test runs.
inline const Workspace& test_workspace() {
    static const Workspace workspace = system_workspace();
    return workspace;
}
inline const fs::path& temp_dir() { return test_workspace().dir; }

// Starts the service in-process, the same object main() runs, on a free port.
class RunningServer {
public:
    explicit RunningServer(const Workspace& workspace = test_workspace(), int log_fd = -1,
                           const std::string& host = "127.0.0.1")
        : server_(workspace, log_fd) {
        port_ = server_.bind_to_any_port(host);
        if (port_ <= 0) throw std::runtime_error("no free port");
        thread_ = std::thread([this] { server_.listen(); });
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~RunningServer() {
        server_.stop();
        thread_.join();
    }
    int port() const { return port_; }
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        return c;
    }

private:
    Server server_;
    int port_ = -1;
    std::thread thread_;
};

// One server for a whole suite: starting one per test would only add time.
class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new RunningServer(); }
    static void TearDownTestSuite() { delete server_; server_ = nullptr; }

    httplib::Client client() const { return server_->client(); }

    // POSTs a JSON body and returns the parsed reply (status asserted 200).
    nlohmann::json post(const std::string& path, const nlohmann::json& body) const {
        auto res = client().Post(path.c_str(), body.dump(), "application/json");
        if (!res) throw std::runtime_error("no reply from " + path);
        EXPECT_EQ(res->status, 200) << path << ": " << res->body;
        return nlohmann::json::parse(res->body);
    }

    std::string new_session(const nlohmann::json& body = nlohmann::json::object()) const {
        auto reply = post("/api/create-session", body);
        EXPECT_EQ(reply["success"], true) << reply.dump();
        return reply["db_path"].get<std::string>();
    }

    static inline RunningServer* server_ = nullptr;
};

// What the server does when a file's name is taken this second, done the
// plain way: `make` again once the next second begins, name_tries times at most.
template <typename Make>
auto once_name_free(Make make) {
    for (int tries = 1;; ++tries) {
        try {
            return make();
        } catch (const NameTaken&) {
            if (tries == name_tries) throw;
            wait_for_fresh_second();
        }
    }
}

// Every name directly in the temporary directory.
inline std::set<std::string> temp_dir_entries() {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_dir())) names.insert(entry.path().filename());
    return names;
}

// The statement that writes a session's three project rows.
inline std::string project_rows(const std::string& project = "Rooftop mesh", const std::string& tester = "Prüflabor") {
    return "INSERT INTO project_info VALUES ('project_name', '" + project + "'), ('tester_name', '" + tester +
           "'), ('test_date', '2025-03-04');";
}

// A session database made directly at `path`, with `sql` run on it
// afterwards: create-session names its files by the second, so every further
// call would wait for the next one.
inline fs::path session_file(const fs::path& path, const std::string& sql = project_rows()) {
    init_db(path);
    SQLite::Database(path.string(), SQLite::OPEN_READWRITE).exec(sql);
    return path;
}

// The bytes of a database built by `sql`, made outside the directory's top level.
inline std::string database_bytes(const std::string& sql) {
    const fs::path dir = temp_dir() / "scratch";
    fs::create_directories(dir);
    const fs::path path = dir / "built.db";
    fs::remove(path);
    SQLite::Database(path.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE).exec(sql);
    std::string bytes = read_file(path);
    fs::remove(path);
    return bytes;
}

// The process's peak resident memory so far (reset by writing 5 to /proc/self/clear_refs).
inline std::int64_t peak_rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
    return -1;
}

// Names of the files directly in the temporary directory that start with `prefix`.
inline std::vector<std::string> files_starting_with(const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(temp_dir()))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace meshval::testing
