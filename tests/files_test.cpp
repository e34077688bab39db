// The client path rule, the stamps, and names that never replace a file.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>

#include "support.h"

namespace meshval::testing {
namespace {

// The rule takes the raw JSON value and gives back a cleaned-up path or nothing. The expected
// strings therefore check two things: whether a path is let in, and the exact form in which the
// rest of the program gets it.
TEST(ClientPathRule, AcceptsOnlyFilesDirectlyInTheTemporaryDirectory) {
    // The directory is resolved first, because accepted paths come back resolved. With a link
    // somewhere in the temporary path the expected strings would otherwise differ.
    const fs::path tmp = fs::canonical(temp_dir());
    const std::string dir = tmp.string();
    fs::create_directories(tmp / "sub");
    write_file(tmp / "existing.db", "x");
    fs::create_directories(tmp / "elsewhere");
    // Each link is removed before it is made, since creating one on a name left by an earlier run
    // would throw.
    fs::remove(tmp / "link");
    fs::create_directory_symlink("/etc", tmp / "link");
    fs::remove(tmp / "file_link");
    fs::create_symlink("/etc/passwd", tmp / "file_link");
    fs::remove(tmp / "inner_link");
    fs::create_symlink(tmp / "existing.db", tmp / "inner_link");

    struct Case { nlohmann::json value; std::optional<std::string> accepted_as; };
    // The decision falls on the resolved path, not on the text. sub/../mesh_test_1.db ends up in
    // the directory and is accepted, even through a folder that does not exist, and so is a path
    // that leaves the directory and comes back by its name. A link inside counts as its target:
    // inner_link is accepted as existing.db. The explicit length in the last case keeps what
    // follows the zero byte, which a plain literal would lose.
    const std::vector<Case> cases = {
        {dir + "/mesh_test_1.db", dir + "/mesh_test_1.db"},
        {dir + "//mesh_test_1.db", dir + "/mesh_test_1.db"},
        {dir + "/./mesh_test_1.db", dir + "/mesh_test_1.db"},
        {dir + "/sub/../mesh_test_1.db", dir + "/mesh_test_1.db"},
        {dir + "/missing/../mesh_test_1.db", dir + "/mesh_test_1.db"},
        {dir + "/../" + tmp.filename().string() + "/x.db", dir + "/x.db"},
        {dir + "/../x.db", std::nullopt},
        {dir + "/sub/x.db", std::nullopt},
        {dir + "/link/passwd", std::nullopt},
        {dir + "/file_link", std::nullopt},   // resolves to /etc/passwd
        {dir + "/inner_link", dir + "/existing.db"},
        {dir, std::nullopt},
        {dir + "/", std::nullopt},
        {dir + "/x.db/", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"existing.db", std::nullopt},         // relative, though it exists there
        {"./existing.db", std::nullopt},
        {"", std::nullopt},
        {nullptr, std::nullopt},
        {1, std::nullopt},
        {true, std::nullopt},
        {nlohmann::json::array({dir + "/x.db"}), std::nullopt},
        {nlohmann::json::object(), std::nullopt},
        {dir + std::string("/x.db\0/../../etc/passwd", 24), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.dump());
        auto accepted = client_path(test_workspace(), c.value);
        if (c.accepted_as) {
            ASSERT_TRUE(accepted);
            EXPECT_EQ(accepted->string(), *c.accepted_as);
        } else {
            EXPECT_FALSE(accepted) << *accepted;
        }
    }
}

TEST(Stamps, HaveTheirFixedForms) {
    // A stamp is 14 digits, four for the year and two each for month, day, hour, minute and
    // second, so that sorting by name sorts by time.
    EXPECT_TRUE(std::regex_match(file_stamp(), std::regex("20[0-9]{12}")));
    EXPECT_TRUE(std::regex_match(display_time(), std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}")));
    EXPECT_TRUE(std::regex_match(display_date(), std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}")));
}

TEST(Stamps, ShowTheLocalClock) {
    auto local = [](const char* format) {
        std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
        std::tm parts{};
        localtime_r(&now, &parts);
        char text[64];
        // strftime returns the number of characters written, which serves as the string's length.
        return std::string(text, std::strftime(text, sizeof text, format, &parts));
    };
    const std::pair<std::string (*)(), const char*> stamps[] = {
        {file_stamp, "%Y%m%d%H%M%S"}, {display_time, "%Y-%m-%d %H:%M:%S"}, {display_date, "%Y-%m-%d"}};
    for (const auto& [stamp, format] : stamps) {
        // The second may tick between the two readings; it cannot tick twice.
        std::string before = local(format), made = stamp(), after = local(format);
        // If the clock passes from 10:00:00 to 10:00:01 during the readings, the stamp equals one
        // of the two neighbours, whichever side of the tick it fell on.
        EXPECT_TRUE(made == before || made == after) << made << " vs " << before << " / " << after;
    }
}

TEST(NewFiles, TwoInOneSecondGetTheirOwnNames) {
    // Both calls must fall into one second for the second to find its name taken, so the test
    // starts at the beginning of one.
    wait_for_fresh_second();
    fs::path first = create_new_file(test_workspace(), "mesh_test_", ".db");
    // The second is told to come back: the next second's name is its own.
    EXPECT_THROW(create_new_file(test_workspace(), "mesh_test_", ".db"), NameTaken);
    // In a new second the stamp differs, so the same prefix and extension give a free name.
    wait_for_fresh_second();
    fs::path second = create_new_file(test_workspace(), "mesh_test_", ".db");
    EXPECT_NE(first, second);
    EXPECT_TRUE(std::regex_match(second.filename().string(), std::regex("mesh_test_[0-9]{14}\\.db")));
    EXPECT_EQ(second.parent_path(), temp_dir());
}

TEST(NewFiles, ASymlinkOnTheNameIsNeverFollowed) {
    // Whatever squats on the next names, the file made is a fresh regular file.
    fs::path target = temp_dir() / "victim";
    write_file(target, "keep");
    // The links take the names for this second and the next, so a tick of the clock before
    // publishing still meets one.
    for (int ahead = 0; ahead < 2; ++ahead) {
        auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + ahead;
        std::tm parts{};
        localtime_r(&when, &parts);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &parts);
        fs::path squat = temp_dir() / ("mesh_report_" + std::string(stamp) + ".txt");
        fs::remove(squat);
        fs::create_symlink(target, squat);
    }
    PendingFile report(test_workspace());
    report.write("new");
    // Publishing is handed over as a callable so that it can be tried again when the stamped name
    // is taken.
    fs::path published = once_name_free([&] { return report.publish("mesh_report_", ".txt"); });
    EXPECT_FALSE(fs::is_symlink(published));
    EXPECT_EQ(read_file(published), "new");
    // Had the write gone through one of the links, the victim would now read "new".
    EXPECT_EQ(read_file(target), "keep");
}

// The entries are counted before and after, so a temporary file with any name would be noticed. A
// default-made directory iterator marks the end.
TEST(PendingFiles, LeaveNothingBehindUnlessPublished) {
    auto before = std::distance(fs::directory_iterator(temp_dir()), fs::directory_iterator());
    {
        // This object dies at the end of the inner block, before the next count, and nothing it
        // wrote may outlast it.
        PendingFile abandoned(test_workspace());
        abandoned.write("partial");
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_dir()), fs::directory_iterator()), before);

    // Both files are open at the same time and go out under the same prefix and extension, so
    // their contents or names could be mixed up.
    PendingFile a(test_workspace()), b(test_workspace());
    a.write("a");
    b.write("b");
    fs::path first = once_name_free([&] { return a.publish("mesh_validation_", ".db"); });
    fs::path second = once_name_free([&] { return b.publish("mesh_validation_", ".db"); });
    EXPECT_NE(first, second);
    EXPECT_EQ(read_file(first), "a");
    EXPECT_EQ(read_file(second), "b");
    // The two objects are still alive here, so the count of exactly two more also shows that a
    // published file leaves no second entry beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_dir()), fs::directory_iterator()), before + 2);
}

}  // namespace
}  // namespace meshval::testing
