// The list of sessions: which files of the folder it shows, in what order,
// and what it shows of each. Every test has a folder and a server of its
// own, so that the list holds only the files the test made.
#include <chrono>
#include <ctime>

#include "support.h"

namespace meshval::testing {
namespace {

using nlohmann::json;

class ListSessions : public ::testing::Test {
protected:
    json sessions() const {
        auto res = server_.client().Get("/api/sessions");
        if (!res) throw std::runtime_error("no reply from /api/sessions");
        EXPECT_EQ(res->status, 200) << res->body;
        json reply = json::parse(res->body);
        EXPECT_EQ(reply["success"], true) << reply;
        return reply["sessions"];
    }
    json files_listed() const {
        json files = json::array();
        for (const json& session : sessions()) files.push_back(session["file"]);
        return files;
    }
    json post(const std::string& route, const json& body) const {
        auto res = server_.client().Post(route.c_str(), body.dump(), "application/json");
        if (!res) throw std::runtime_error("no reply from " + route);
        return json::parse(res->body);
    }
    json save(const std::string& db_path, const std::string& test_id, const std::string& status) const {
        return post("/api/save-test", {{"db_path", db_path}, {"stage_id", 1}, {"test_id", test_id}, {"status", status}});
    }
    std::string upload(const std::string& bytes) const {
        auto res = server_.client().Post("/api/upload-db", {{"file", bytes, "saved.db", "application/vnd.sqlite3"}});
        if (!res) throw std::runtime_error("no reply from upload-db");
        return json::parse(res->body).at("db_path");
    }
    const fs::path& dir() const { return dir_; }

    static void set_modified(const fs::path& path, std::time_t when) {
        fs::last_write_time(path, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(when)));
    }

private:
    static fs::path fresh_dir() {
        static int made = 0;
        fs::path dir = temp_dir() / ("listing_" + std::to_string(++made));
        fs::create_directory(dir);
        return dir;
    }

    fs::path dir_ = fresh_dir();
    RunningServer server_{workspace_at(dir_)};
};

TEST_F(ListSessions, ShowsCreatedAndUploadedSessionsNewestChangeFirst) {
    const std::string today = display_date();
    const std::string created =
        post("/api/create-session", {{"project_name", "Rooftop mesh"}, {"tester_name", "Ana"}})["db_path"];
    // One result a test case: 1.0 is saved twice and counts once, as it is now.
    const std::vector<std::pair<std::string, std::string>> saves = {{"1.0", "Passed"}, {"1.1", "Failed"}, {"1.0", "Blocked"}};
    for (const auto& [test_id, status] : saves)
        ASSERT_EQ(save(created, test_id, status)["success"], true);

    // An uploaded file may hold two rows for a pair (the last one counts),
    // a result without a status, and no test date.
    const fs::path built = session_file(
        temp_dir() / "listing_upload.db",
        "INSERT INTO project_info VALUES ('project_name', 'Basement'), ('tester_name', NULL);"
        "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) VALUES "
        "(1, '1.0', 'Failed', NULL, NULL, 't1'), (2, '2.0', 'Passed', NULL, NULL, 't2'), "
        "(1, '1.0', 'Passed', NULL, NULL, 't3'), (3, '3.0', NULL, NULL, NULL, 't4')");
    const std::string uploaded = upload(read_file(built));

    const std::time_t hour_ago = std::time(nullptr) - 3600;
    set_modified(created, hour_ago);
    set_modified(uploaded, hour_ago + 60);
    auto entry = [](const std::string& db_path, const json& project_name, const json& tester_name,
                    const json& test_date, const json& counts, std::time_t modified) {
        return json{{"db_path", db_path}, {"file", fs::path(db_path).filename().string()},
                    {"project_name", project_name}, {"tester_name", tester_name}, {"test_date", test_date},
                    {"counts", counts}, {"modified", display_time(modified)}};
    };
    // An upload also names the file it came from, and when it came.
    json shown = sessions();
    ASSERT_EQ(shown.size(), 2u) << shown;
    ASSERT_TRUE(shown[0].contains("uploaded")) << shown[0];
    json copy = entry(uploaded, "Basement", nullptr, nullptr, {{"Passed", 2}, {"null", 1}}, hour_ago + 60);
    copy["uploaded_from"] = "saved.db";
    copy["uploaded"] = shown[0]["uploaded"];
    EXPECT_EQ(shown, json::array({
        copy,
        entry(created, "Rooftop mesh", "Ana", today, {{"Blocked", 1}, {"Failed", 1}}, hour_ago),
    }));

    // A save is a change: its session comes first again.
    const std::string before = display_time();
    ASSERT_EQ(save(created, "1.2", "Passed")["success"], true);
    const json listed = sessions();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0]["db_path"], created);
    EXPECT_EQ(listed[0]["counts"], (json{{"Blocked", 1}, {"Failed", 1}, {"Passed", 1}}));
    EXPECT_GE(listed[0]["modified"].get<std::string>(), before);
}

TEST_F(ListSessions, ShowsOnlyTheServicesOwnSessionFiles) {
    const fs::path session = session_file(dir() / "mesh_test_20250304101500.db");
    set_modified(session, std::time(nullptr) - 3600);
    // Everything else is newer, and none of it is listed.
    session_file(dir() / "other_mesh_test.db");
    write_file(dir() / "mesh_test_notes.db", "Project: Rooftop mesh\nnot a database at all\n");
    write_file(dir() / "uploaded_db_empty.db", "");
    SQLite::Database((dir() / "uploaded_db_one_table.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
        .exec("CREATE TABLE project_info (name TEXT PRIMARY KEY, value TEXT)");
    SQLite::Database(session_file(dir() / "mesh_test_wal.db").string(), SQLite::OPEN_READWRITE)
        .exec("PRAGMA journal_mode=WAL");
    fs::create_symlink(session, dir() / "mesh_test_link.db");
    fs::create_directory(dir() / "uploaded_db_folder.db");
    ASSERT_EQ(post("/api/export-report", {{"db_path", session}, {"format", "txt"}})["success"], true);
    ASSERT_EQ(post("/api/save-db", {{"db_path", session}})["success"], true);   // a session's bytes, by another name

    std::set<std::string> before;
    for (const auto& entry : fs::directory_iterator(dir())) before.insert(entry.path().filename());
    EXPECT_EQ(files_listed(), json::array({session.filename()}));
    std::set<std::string> after;
    for (const auto& entry : fs::directory_iterator(dir())) after.insert(entry.path().filename());
    EXPECT_EQ(after, before) << "reading the list left files behind";
}

// Only the 500 newest sessions are shown; files that are no session do not
// take their places.
TEST_F(ListSessions, ShowsTheNewest500Sessions) {
    const std::string bytes = read_file(session_file(temp_dir() / "listing_many.db"));
    const std::time_t start = std::time(nullptr) - 10000;
    auto name = [](int i) {
        std::string digits = std::to_string(i);
        return "mesh_test_" + std::string(5 - digits.size(), '0') + digits + ".db";
    };
    for (int i = 0; i <= 502; ++i) {
        write_file(dir() / name(i), i > 500 ? std::string("not a database") : bytes);
        set_modified(dir() / name(i), start + i);
    }
    const json files = files_listed();
    ASSERT_EQ(files.size(), 500u);
    EXPECT_EQ(files.front(), name(500));
    EXPECT_EQ(files.back(), name(1));
}

}  // namespace
}  // namespace meshval::testing
