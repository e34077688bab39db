// The start-up warning for a sessions folder that does not outlive a reboot.
#include <sys/vfs.h>
#include <linux/magic.h>

#include <regex>
#include <utility>
#include <vector>

#include "files/volatile_dir.h"
#include "support.h"

namespace meshval::testing {
namespace {

// Checks volatile_dir_warning against real folders and small trees of tmpfiles.d rules. Being on a
// tmpfs is reported ahead of any rule, so on_tmpfs decides which tests can run: the tmpfs test
// needs /dev/shm to be one, and the rule tests skip when their folder is. rule_root writes the
// rules of a case below the temp folder and returns the root to read them from. The first two
// tests pin the whole message, while the table in the last one looks only for the folder and the
// reason.
bool on_tmpfs(const fs::path& dir) {
    struct statfs info {};
    // A path that statfs cannot examine counts as not a tmpfs. The type of f_type differs between
    // architectures, hence the cast to a fixed unsigned width before comparing.
    return ::statfs(dir.c_str(), &info) == 0 && static_cast<std::uint32_t>(info.f_type) == TMPFS_MAGIC;
}

// A folder of rule files standing in for "/": each file's text has $DIR for
// the sessions folder and $UP for the folder above it; "-> /dev/null" makes
// the file a link there.
fs::path rule_root(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files,
                   const fs::path& dir) {
    fs::path root = temp_dir() / ("rules-" + name);
    // A tree left under the same name would add its rules to this case, and create_symlink throws
    // if the link already exists.
    fs::remove_all(root);
    for (const auto& [file, text] : files) {
        fs::create_directories((root / file).parent_path());
        if (text == "-> /dev/null") {
            fs::create_symlink("/dev/null", root / file);
            continue;
        }
        // The dollar is escaped because a bare one is an anchor in a regex. With dir /t/sessions,
        // "D $DIR-old" becomes "D /t/sessions-old" and "D $UP/alias" becomes "D /t/alias".
        std::string filled = std::regex_replace(text, std::regex("\\$DIR"), dir.string());
        write_file(root / file, std::regex_replace(filled, std::regex("\\$UP"), dir.parent_path().string()));
    }
    return root;
}

TEST(VolatileDir, ATmpfsIsNamed) {
    if (!on_tmpfs("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a tmpfs on this machine";
    // With no rules at all, the file system is the only possible reason for a warning.
    auto warning = volatile_dir_warning("/dev/shm", rule_root("none", {}, "/dev/shm"));
    ASSERT_TRUE(warning);
    EXPECT_EQ(*warning,
              "meshval: warning: sessions and their change history are kept in /dev/shm, which is held in memory "
              "(tmpfs) and lost at every shutdown; install the meshval package to run it as a service, or start it with TMPDIR set to a "
              "folder that is kept");
}

TEST(VolatileDir, TmpUnderTheSystemsOwnRuleIsEmptiedAtBoot) {
    if (on_tmpfs("/tmp")) GTEST_SKIP() << "/tmp is a tmpfs on this machine: that reason comes first";
    fs::path root = rule_root("tmp", {{"usr/lib/tmpfiles.d/tmp.conf", "D /tmp 1777 root root -\n"}}, "/tmp");
    auto root_text = root.string();
    auto warning = volatile_dir_warning("/tmp", root);
    ASSERT_TRUE(warning);
    // The reason quotes the rule's type and path but not its mode or owner, and names the file by
    // its full path, root included.
    EXPECT_EQ(*warning, "meshval: warning: sessions and their change history are kept in /tmp, which the system "
                        "empties at boot (D /tmp in " +
                            root_text + "/usr/lib/tmpfiles.d/tmp.conf); install the meshval package to run it as a "
                            "service, or start it with TMPDIR set to a folder that is kept");
}

TEST(VolatileDir, FollowsTheRulesThatReachTheFolder) {
    if (on_tmpfs(temp_dir())) GTEST_SKIP() << temp_dir() << " is a tmpfs: that reason comes first";
    const fs::path dir = temp_dir() / "sessions";
    fs::create_directories(dir);
    // Creating the link throws if it is already there; remove takes away the link itself, not the
    // folder it leads to. The relative target resolves from the link's own folder, so alias leads
    // to dir.
    fs::remove(temp_dir() / "alias");
    fs::create_directory_symlink("sessions", temp_dir() / "alias");

    const std::string boot = "empties at boot", aged = "left untouched for ";
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<std::string> reason;   // nullopt: the folder is kept
    };
    // A line for the folder itself outranks one for the folder above. Files are ordered by name,
    // not by directory, and the first line for a path wins: 00-keep.conf in etc beats tmp.conf in
    // usr/lib, but keep.conf in etc loses to 00-tmp.conf. A file of the same name in etc or run
    // replaces the one in usr/lib. An age with ~ spares what lies directly inside: on $DIR that is
    // the sessions, on $UP only the sessions folder, whose contents still age.
    const std::vector<Case> cases = {
        {"no_rules", {}, std::nullopt},
        {"created_only", {{"usr/lib/tmpfiles.d/m.conf", "d $DIR 0700 meshval meshval -\n"}}, std::nullopt},
        {"emptied_above", {{"usr/lib/tmpfiles.d/tmp.conf", "D $UP 1777 root root -\n"}}, boot + " (D " },
        {"emptied_at_boot_only", {{"usr/lib/tmpfiles.d/m.conf", "D! $DIR\n"}}, boot},
        {"removed", {{"etc/tmpfiles.d/m.conf", "R $DIR\n"}}, boot},
        {"removed_if_empty", {{"etc/tmpfiles.d/m.conf", "r $DIR\n"}}, std::nullopt},
        {"removed_by_glob", {{"etc/tmpfiles.d/m.conf", "R $UP/sess*\n"}}, boot},
        {"aged", {{"etc/tmpfiles.d/m.conf", "e $DIR - - - 10d\n"}}, aged + "10d (e "},
        {"aged_by_mtime", {{"etc/tmpfiles.d/m.conf", "e $DIR - - - m:2h\n"}}, aged + "2h"},
        {"aged_subvolume", {{"etc/tmpfiles.d/m.conf", "q \"$DIR\" 0700 - - 30d\n"}}, aged + "30d"},
        {"emptied_without_age", {{"etc/tmpfiles.d/m.conf", "e $DIR - - - -\n"}}, std::nullopt},
        {"aged_above", {{"etc/tmpfiles.d/m.conf", "d $UP 1777 root root 1w\n"}}, aged + "1w"},
        {"aged_above_but_kept_by_own_line",
         {{"etc/tmpfiles.d/m.conf", "d $UP 1777 root root 1w\nd $DIR 0700 - - -\n"}}, std::nullopt},
        {"aged_above_but_excluded", {{"etc/tmpfiles.d/m.conf", "d $UP - - - 1w\nx $UP/sess*\n"}}, std::nullopt},
        {"aged_above_but_excluded_by_name", {{"etc/tmpfiles.d/m.conf", "d $UP - - - 1w\nX $DIR\n"}}, std::nullopt},
        {"excluded_with_an_age_of_its_own", {{"etc/tmpfiles.d/m.conf", "d $UP - - - 1w\nx $DIR - - - 3d\n"}},
         aged + "3d (x "},
        {"top_level_kept", {{"etc/tmpfiles.d/m.conf", "e $DIR - - - ~1d\n"}}, std::nullopt},
        {"top_level_kept_above", {{"etc/tmpfiles.d/m.conf", "e $UP - - - ~1d\n"}}, aged + "1d"},
        {"masked",
         {{"usr/lib/tmpfiles.d/tmp.conf", "D $UP 1777 root root -\n"}, {"etc/tmpfiles.d/tmp.conf", "-> /dev/null"}},
         std::nullopt},
        {"replaced_by_name",
         {{"usr/lib/tmpfiles.d/tmp.conf", "D $UP 1777 root root -\n"},
          {"run/tmpfiles.d/tmp.conf", "d $UP 1777 root root -\n"}},
         std::nullopt},
        {"earlier_name_owns_the_path",
         {{"usr/lib/tmpfiles.d/tmp.conf", "D $UP 1777 root root -\n"},
          {"etc/tmpfiles.d/00-keep.conf", "d $UP 1777 root root -\n"}},
         std::nullopt},
        {"later_name_loses_the_path",
         {{"usr/lib/tmpfiles.d/00-tmp.conf", "D $UP 1777 root root -\n"},
          {"etc/tmpfiles.d/keep.conf", "d $UP 1777 root root -\n"}},
         boot},
        {"not_rules",
         {{"etc/tmpfiles.d/m.conf.disabled", "R $DIR\n"},
          {"etc/tmpfiles.d/m.conf", "# R $DIR\n  # D $DIR\nRZ $DIR\nD relative\nR \"$DIR\nD %b$DIR\n"}},
         std::nullopt},
        {"escaped_percent", {{"etc/tmpfiles.d/m.conf", "D $UP/%%/../sessions\n"}}, boot},
        {"other_folder", {{"etc/tmpfiles.d/m.conf", "D $DIR-old\nR $DIR/inner\ne $DIR/* - - - 1s\n"}},
         std::nullopt},
        {"reached_through_dots", {{"etc/tmpfiles.d/m.conf", "D $UP/x/../sessions/\n"}}, boot},
        {"reached_through_a_link", {{"etc/tmpfiles.d/m.conf", "D $UP/alias\n"}}, boot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto warning = volatile_dir_warning(dir, rule_root(c.name, c.files, dir));
        if (!c.reason) {
            EXPECT_FALSE(warning) << *warning;
            continue;
        }
        // Ends the whole test, not just this row, because the checks below dereference the
        // warning.
        ASSERT_TRUE(warning);
        EXPECT_NE(warning->find("sessions and their change history are kept in " + dir.string() + ", which "),
                  std::string::npos)
            << *warning;
        // The text must match without a gap, so for "m:2h" the message has to read "left untouched
        // for 2h", without the prefix.
        EXPECT_NE(warning->find(*c.reason), std::string::npos) << *warning;
    }
}

}  // namespace
}  // namespace meshval::testing
