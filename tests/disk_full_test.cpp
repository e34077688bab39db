// A full disk under the temporary directory: every request gets a clear
// answer, the service goes on, and no session already recorded is damaged.
#include <sys/mount.h>

#include <cstdlib>

#include "files/kinds.h"
#include "support.h"

namespace meshval::testing {
namespace {

// A 1 MiB tmpfs as the temporary directory, for as long as the test runs.
class SmallDisk {
public:
    SmallDisk() : dir_(temp_dir() / "small-disk") {
        fs::create_directories(dir_);
        // Mounting needs privileges, so failure is recorded rather than thrown and the test can
        // skip. The directory must exist first, as it is the mount point.
        mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~SmallDisk() {
        // A detached unmount succeeds even while files on the disk are still open, where a plain
        // one would report it busy.
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const fs::path& dir() const { return dir_; }

    // Fills what is left of the disk.
    void fill() {
        FileHandle filler(::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644));
        std::string block(4096, 'x');
        try {
            // The loop ends only by exception: blocks are written until one no longer fits and
            // write_all throws.
            for (;;) filler.write_all(block);
        } catch (const std::system_error&) {
        }
    }
    void make_room() { fs::remove(dir_ / "filler"); }

private:
    fs::path dir_;
    bool mounted_ = false;
};

// The suite's server works in the small disk.
class DiskFull : public HttpTest {
protected:
    static void SetUpTestSuite() {
        disk_ = new SmallDisk();
        // The server starts only on a mounted disk; otherwise the tests would fill the real
        // temporary directory.
        if (disk_->mounted()) server_ = new RunningServer(workspace_at(disk_->dir()));
    }
    static void TearDownTestSuite() {
        // The server goes before the disk, because its workspace lies on the mount.
        delete server_;
        server_ = nullptr;
        delete disk_;
    }
    static inline SmallDisk* disk_ = nullptr;
};

TEST_F(DiskFull, EveryRequestAnswersAndRecordedResultsStayIntact) {
    SmallDisk& disk = *disk_;
    if (!disk.mounted())
        GTEST_SKIP() << "cannot mount a tmpfs here (needs root and CAP_SYS_ADMIN): " << std::strerror(errno);

    const std::string db_path = new_session({{"project_name", "Full disk"}});
    auto save = [&](const std::string& test_id) {
        return post("/api/save-test", {{"db_path", db_path}, {"stage_id", 1}, {"test_id", test_id},
                                       {"status", "Passed"}, {"notes", std::string(2000, 'n')}});
    };
    // These three saves are made while there is room and are the baseline that must survive.
    for (std::string id : {"1.0", "1.1", "1.2"}) ASSERT_EQ(save(id)["success"], true);
    disk.fill();

    auto refused = save("1.3");
    EXPECT_EQ(refused["success"], false);
    EXPECT_FALSE(refused["error"].get<std::string>().empty());
    for (const char* route : {"/api/export-report", "/api/save-db"}) {
        SCOPED_TRACE(route);
        auto reply = post(route, {{"db_path", db_path}});
        EXPECT_EQ(reply["success"], false);
        EXPECT_FALSE(reply["error"].get<std::string>().empty());
    }
    httplib::MultipartFormDataItems form = {{"file", std::string(300000, 'd'), "session.db", ""}};
    auto upload = client().Post("/api/upload-db", form);
    ASSERT_TRUE(upload);
    // The content is not a database, so refusal is right in any case. The body is parsed only when
    // the status is not 500.
    EXPECT_TRUE(upload->status == 500 || nlohmann::json::parse(upload->body)["success"] == false);
    auto create = client().Post("/api/create-session", "{}", "application/json");
    // Only an answer is required here; whether the session could be created is left open.
    ASSERT_TRUE(create);

    auto loaded = post("/api/load-results", {{"db_path", db_path}});
    ASSERT_EQ(loaded["success"], true);
    // Three results, not four: the refused "1.3" must not show up.
    EXPECT_EQ(loaded["test_results"]["1"].size(), 3u);
    {
        // The block closes this connection before the directory is listed and saving resumes.
        SQLite::Database db(db_path, SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
    }
    for (const auto& entry : fs::directory_iterator(disk.dir())) {
        auto name = entry.path().filename().string();
        // The prefix tests also admit files whose names extend a session's or the history's;
        // anything else counts as a leftover.
        EXPECT_TRUE(name == "filler" || name.rfind("mesh_test_", 0) == 0 || name.rfind(history_file_name, 0) == 0)
            << "left behind: " << name;
    }

    disk.make_room();
    // The same save that was refused now succeeds, without a restart of the server.
    EXPECT_EQ(save("1.3")["success"], true);
    // What failed on the full disk left no entry; the history is whole.
    auto history = post("/api/history", {{"db_path", db_path}});
    std::vector<std::string> saved;
    for (const auto& entry : history["entries"])
        if (entry["kind"] == "save") saved.push_back(entry["test_id"]);
    // Entries come newest first, and "1.3" appears once although it was sent twice.
    EXPECT_EQ(saved, (std::vector<std::string>{"1.3", "1.2", "1.1", "1.0"})) << history;
    auto check = nlohmann::json::parse(client().Get("/api/history-check")->body);
    EXPECT_EQ(check["intact"], true) << check;
}

}  // namespace
}  // namespace meshval::testing
