// Session files in a shared, world-writable directory and uploads from
// anyone: what another local user plants beside a session, or an uploaded
// file asks of the engine, can neither forge a result, jam a session, block
// the service nor leave a copy of a file from elsewhere.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "support.h"

namespace meshval::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

// Runs `action` in a child process that has dropped to another user; false
// when the child could not drop or the action failed. The child touches files
// with plain system calls only (it is forked from a process with threads).
bool as_other_user(const std::function<bool()>& action) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool write_as_is(const fs::path& path, const std::string& bytes, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
    ::fchmod(fd, mode);
    return ::close(fd) == 0 && ok;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class SessionFiles : public HttpTest {
protected:
    // The temporary directory as the machine's /tmp is: anyone may add names.
    static void SetUpTestSuite() {
        fs::permissions(temp_dir(), fs::perms::all | fs::perms::sticky_bit);
        HttpTest::SetUpTestSuite();
    }

    json save(const fs::path& session, const std::string& test_id, const std::string& status = "Passed") const {
        return post("/api/save-test", {{"db_path", session}, {"stage_id", 1}, {"test_id", test_id}, {"status", status}});
    }
    json upload(const std::string& bytes) const {
        auto res = client().Post("/api/upload-db", httplib::MultipartFormDataItems{{"file", bytes, "s.db", ""}});
        if (!res) throw std::runtime_error("no reply from upload");
        return json::parse(res->body);
    }
};

// A hot rollback journal whose pages, replayed into any session, would make
// its result 1.1 read "Forged": the journal of a copy whose row says so, left
// behind by a writer that never committed.
std::string forged_journal(const fs::path& session) {
    const fs::path dir = temp_dir() / "scratch";
    fs::create_directories(dir);
    const fs::path copy = dir / "forged.db";
    fs::copy_file(session, copy, fs::copy_options::overwrite_existing);
    SQLite::Database(copy.string(), SQLite::OPEN_READWRITE).exec("UPDATE test_results SET status = 'Forged'");
    pid_t pid = ::fork();
    if (pid == 0) {
        sqlite3* db = nullptr;
        sqlite3_open(copy.c_str(), &db);
        sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN; UPDATE test_results SET status = 'Rewritten';", nullptr,
                     nullptr, nullptr);
        ::_exit(0);   // mid-transaction: the journal stays, hot
    }
    ::waitpid(pid, nullptr, 0);
    std::string journal = read_file(copy.string() + "-journal");
    fs::remove(copy.string() + "-journal");
    fs::remove(copy);
    return journal;
}

TEST_F(SessionFiles, AJournalPlantedByAnotherUserIsNeverReplayed) {
    if (::geteuid() != 0) GTEST_SKIP() << "playing another user needs root to drop to uid 65534";
    const fs::path session = new_session({{"project_name", "Planted"}});
    ASSERT_EQ(save(session, "1.1")["success"], true);
    const std::string journal = forged_journal(session);
    ASSERT_FALSE(journal.empty());

    // The fixture itself: the service's own journal with these bytes would be replayed.
    const fs::path control = temp_dir() / "scratch" / "control.db";
    fs::copy_file(session, control);
    write_file(control.string() + "-journal", journal);
    EXPECT_EQ(SQLite::Database(control.string(), SQLite::OPEN_READWRITE)
                  .execAndGet("SELECT status FROM test_results").getString(), "Forged");

    const std::string before = read_file(session);
    ASSERT_TRUE(as_other_user([&] { return write_as_is(session.string() + "-journal", journal, 0666); }));
    for (const char* route : {"/api/load-results", "/api/export-report", "/api/save-db"}) {
        SCOPED_TRACE(route);
        EXPECT_EQ(post(route, {{"db_path", session}}), (json{{"success", false}, {"error", "Invalid database path"}}));
    }
    EXPECT_EQ(save(session, "1.2"), (json{{"success", false}, {"error", "Invalid database path"}}));
    EXPECT_EQ(read_file(session), before);
    EXPECT_TRUE(files_starting_with("mesh_report_").empty());

    // Taken away, the session is the service's own again, its result untouched.
    fs::remove(session.string() + "-journal");
    auto loaded = post("/api/load-results", {{"db_path", session}});
    EXPECT_EQ(loaded["test_results"]["1"]["1.1"]["status"], "Passed") << loaded;
}

TEST_F(SessionFiles, FilesOfOtherKindsOrOwnersAreRefusedAtOnce) {
    struct Case { std::string name; std::function<void(const fs::path&)> plant; };
    const std::vector<Case> cases = {
        {"a directory as the journal", [](const fs::path& session) { fs::create_directory(session.string() + "-journal"); }},
        {"a FIFO as the session", [](const fs::path& session) { fs::remove(session); ::mkfifo(session.c_str(), 0666); }},
        {"a FIFO as the journal", [](const fs::path& session) { ::mkfifo((session.string() + "-journal").c_str(), 0666); }},
        {"a session of another user", [](const fs::path& session) {
             std::string bytes = read_file(session);
             fs::remove(session);
             if (::geteuid() == 0) as_other_user([&] { return write_as_is(session, bytes, 0666); });
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path session = session_file(temp_dir() / ("mesh_test_kind_" + std::to_string(++n) + ".db"));
        c.plant(session);
        for (const char* route : {"/api/load-results", "/api/export-report", "/api/save-db", "/api/save-test"}) {
            SCOPED_TRACE(route);
            auto start = Clock::now();
            json body = {{"db_path", session}, {"stage_id", 1}, {"test_id", "1.1"}, {"status", "Passed"}};
            EXPECT_EQ(post(route, body), (json{{"success", false}, {"error", "Invalid database path"}}));
            EXPECT_LT(seconds_since(start), 1.0);
        }
    }
    EXPECT_TRUE(files_starting_with("mesh_report_").empty());
    EXPECT_TRUE(files_starting_with("mesh_validation_").empty());
}

// A name flipped between the service's own session, a link to a database
// elsewhere and a file that is no database, while copies are asked for: a
// copy only ever holds the session, never a file checked or copied in its place.
TEST_F(SessionFiles, ACopyNeverHoldsAFileTheNameWasFlippedTo) {
    const fs::path outside_dir = temp_dir() / "elsewhere";
    fs::create_directories(outside_dir);
    const fs::path outside = session_file(outside_dir / "outside.db", project_rows("OUTSIDE-MARKER"));
    const fs::path inside = session_file(temp_dir() / "scratch_inside.db", project_rows("inside"));
    const fs::path target = temp_dir() / "mesh_test_flipped.db";
    const fs::path staged = temp_dir() / "flip_staged";

    const fs::path plain = temp_dir() / "scratch_plain";
    write_file(plain, "PLAIN-MARKER, no database");
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        for (int turn = 0; !stop; ++turn) {
            fs::remove(staged);
            if (turn % 3 == 0) fs::create_hard_link(inside, staged);
            else if (turn % 3 == 1) fs::create_symlink(outside, staged);
            else fs::create_hard_link(plain, staged);
            fs::rename(staged, target);
        }
    });
    int copies = 0;
    auto http = client();
    for (int i = 0; i < 1000; ++i) {
        auto res = http.Post("/api/save-db", json{{"db_path", target}}.dump(), "application/json");
        ASSERT_TRUE(res);
        auto reply = json::parse(res->body);
        if (reply["success"] != true) continue;
        ++copies;
        // Read and removed at once: copies are named by the second, and a
        // name still taken would make the next copy wait for the next one.
        const fs::path copy = temp_dir() / reply["download_path"].get<std::string>();
        const std::string bytes = read_file(copy);
        ASSERT_EQ(bytes.find("OUTSIDE-MARKER"), std::string::npos) << copy;
        ASSERT_EQ(bytes.find("PLAIN-MARKER"), std::string::npos) << copy;
        fs::remove(copy);
    }
    stop = true;
    flipper.join();
    EXPECT_GT(copies, 0);
}

TEST_F(SessionFiles, AnUploadedEndlessTriggerNeverRuns) {
    const std::string bytes = database_bytes(
        "CREATE TABLE project_info (name TEXT PRIMARY KEY, value TEXT);"
        "CREATE TABLE test_results (id INTEGER PRIMARY KEY AUTOINCREMENT, stage_id INTEGER, test_id TEXT,"
        " status TEXT, notes TEXT, tester TEXT, timestamp TEXT);"
        "CREATE TRIGGER endless AFTER INSERT ON test_results BEGIN"
        " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT count(*) FROM n; END;" +
        project_rows());
    auto uploaded = upload(bytes);
    ASSERT_EQ(uploaded["success"], true) << uploaded;
    const fs::path other = new_session();

    auto start = Clock::now();
    auto trapped = std::async(std::launch::async, [&] { return save(uploaded["db_path"].get<std::string>(), "1.1"); });
    auto bystander = save(other, "1.1");
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_EQ(bystander["success"], true);
    EXPECT_EQ(trapped.get()["success"], true);
    EXPECT_LT(seconds_since(start), 5.0);
}

TEST_F(SessionFiles, HugeGeneratedValuesAreAClearFailureInBoundedMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer's quarantine says nothing about peak memory; the release build measures it";
#endif
    const fs::path session = session_file(temp_dir() / "uploaded_db_generated.db",
        "DROP TABLE test_results;"
        "CREATE TABLE test_results (id INTEGER PRIMARY KEY AUTOINCREMENT, stage_id INTEGER, test_id TEXT,"
        " status TEXT, notes TEXT AS (hex(zeroblob(100000000))) VIRTUAL, tester TEXT, timestamp TEXT);"
        "INSERT INTO test_results (stage_id, test_id, status) VALUES (1, '1.1', 'Passed');" + project_rows());
    std::ofstream("/proc/self/clear_refs") << "5";
    const std::int64_t before = peak_rss_kib();
    for (const char* route : {"/api/load-results", "/api/export-report"}) {
        SCOPED_TRACE(route);
        auto start = Clock::now();
        auto reply = post(route, {{"db_path", session}});
        EXPECT_EQ(reply["success"], false) << reply;
        EXPECT_LT(seconds_since(start), 5.0);
    }
    EXPECT_LT(peak_rss_kib() - before, 128 * 1024);
    EXPECT_TRUE(files_starting_with("mesh_report_").empty());
}

// Downloads of a session while it is saved to: each one is a whole committed
// state, the first n saves for some n.
TEST_F(SessionFiles, DownloadsOfALiveSessionAreConsistent) {
    const fs::path session = new_session({{"project_name", "Live"}});
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        auto http = client();
        for (int i = 1; !stop && i < 100000; ++i) {
            json body = {{"db_path", session}, {"stage_id", 1}, {"test_id", "w." + std::to_string(i)},
                         {"status", "Passed"}, {"notes", std::string(3000, char('a' + i % 26))}};
            http.Post("/api/save-test", body.dump(), "application/json");
        }
    });
    const fs::path copy = temp_dir() / "scratch" / "downloaded.db";
    fs::create_directories(copy.parent_path());
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        auto res = client().Get(("/api/download-report/" + session.filename().string()).c_str());
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        fs::remove(copy);
        write_file(copy, res->body);
        SQLite::Database db(copy.string(), SQLite::OPEN_READONLY);
        ASSERT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        SQLite::Statement ids(db, "SELECT test_id FROM test_results ORDER BY id");
        int expected = 0;
        while (ids.executeStep()) ASSERT_EQ(ids.getColumn(0).getString(), "w." + std::to_string(++expected));
    }
    stop = true;
    writer.join();
}

}  // namespace
}  // namespace meshval::testing
