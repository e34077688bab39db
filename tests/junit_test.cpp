// JUnit XML in and out: what the reader refuses and how it says so, which
// case each testcase names, what an import would write beside what a person
// recorded, and the session written out and read back.
#include <regex>

#include "api/wire.h"
#include "catalog/catalog.h"
#include "junit/junit.h"
#include "junit_fixtures.h"
#include "support.h"

namespace meshval::testing {
namespace {

// Runs reader and planner in one go against the real catalogue. The defaults stand for a session
// with nothing recorded and no earlier import; a refused file throws out of here and fails the
// test that called it.
ImportPlan plan_of(const std::string& xml, const ResultsMap& current = {}, const std::set<CaseKey>& imported = {},
                   const ImportOptions& options = {}) {
    return plan_import(read_junit(xml), load_test_structure(), current, imported, options);
}

// Keeps the plan's order, so comparing with a list checks order and count as well as the ids, but
// not status or notes.
std::vector<std::string> ids(const std::vector<PlannedResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) out.push_back(std::to_string(r.key.stage) + ":" + r.key.test_id);
    return out;
}

// Each row is stage, id, status, notes, tester. Rows of one stage gather under one entry, in the
// order the stages first appear; a repeated id would be added twice, not merged.
ResultsMap results_of(const std::vector<std::tuple<int, std::string, std::string, std::string, std::string>>& rows) {
    ResultsMap map;
    for (const auto& [stage, id, status, notes, tester] : rows) {
        auto it = std::find_if(map.begin(), map.end(), [&](const StageEntry& s) { return s.stage_id == Value(std::int64_t(stage)); });
        // insert returns the new entry's position, which replaces the end iterator that the next
        // line could not dereference.
        if (it == map.end()) it = map.insert(map.end(), StageEntry{std::int64_t(stage), {}});
        // Every row gets the same fixed save time, so no test depends on the clock.
        it->tests.push_back({id, {status, notes, tester, std::string("2026-01-10 10:00:00")}});
    }
    return map;
}

// ---------------------------------------------------------------- refusals

TEST(JunitReader, RefusesHostileAndBrokenFilesWithAClearError) {
    // The list is held in a local because the loop below refers into it and prints from it.
    const std::vector<RefusedFile> cases = refused_files();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            read_junit(c.xml);
            // ADD_FAILURE records the failure without leaving the test, so the remaining files are
            // still tried. An exception of another type is not caught here and ends the test as a
            // failure.
            ADD_FAILURE() << "read without a refusal";
        } catch (const JunitRefused& refused) {
            EXPECT_EQ(refused.kind, c.kind);
            // The check runs on the text made for the client, not on the exception itself, so a
            // change of wording there shows up here.
            const std::string text = error_text::junit_refusal(refused);
            EXPECT_NE(text.find(c.words), std::string::npos) << text;
        }
    }
}

// ---------------------------------------------------------------- what a testcase says

TEST(JunitReader, StatusNotesAndTesterOfEachKindOfTestcase) {
    struct Case {
        std::string body, status, notes;
    };
    // This origin line closes the notes of every row; a message from the testcase goes above it,
    // parted by a line break.
    const std::string from = "Imported from JUnit: suite \"rig\", host rig-7, run 2026-01-10T09:00:00";
    // A message attribute is taken before the element's text, which is used trimmed when there is
    // no attribute. A failure outranks a skip that stands before it, and the first of two failures
    // gives the message. The 5000-byte message is cut to message_bytes - 3 letters plus an
    // ellipsis, which is three bytes in UTF-8, so the result fills the limit exactly.
    const std::vector<Case> cases = {
        {"", "Passed", from},
        {"<system-out>boot log\nline 2</system-out>", "Passed", from},
        {"<failure message=\"no beacon from agent 2\" type=\"AssertionError\">trace</failure>", "Failed",
         "no beacon from agent 2\n" + from},
        {"<failure>  timeout after 30 s\n  </failure>", "Failed", "timeout after 30 s\n" + from},
        {"<error message=\"rig lost power\"/>", "Failed", "rig lost power\n" + from},
        {"<skipped message=\"needs a 6 GHz client\"/>", "Not Started", "needs a 6 GHz client\n" + from},
        {"<skipped/>", "Not Started", from},
        {"<skipped message=\"later\"/><failure message=\"first failure\"/><failure message=\"second\"/>", "Failed",
         "first failure\n" + from},
        {"<failure message=\"a &lt;b&gt; &amp; &quot;c&quot; &#x2713;\"/>", "Failed", "a <b> & \"c\" ✓\n" + from},
        {"<failure message=\"" + std::string(5000, 'm') + "\"/>", "Failed",
         std::string(junit_limits::message_bytes - 3, 'm') + "…\n" + from},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // These attributes replace the default ones to add a timestamp, without which the notes
        // would have no "run" part.
        ImportPlan plan = plan_of(suite_of(testcase("1.2 agent onboarding", c.body),
                                           R"( name="rig" hostname="rig-7" timestamp="2026-01-10T09:00:00")"));
        // Must be an ASSERT, as the lines below index the first result; it also ends the whole
        // test, so later rows are not tried after a miss.
        ASSERT_EQ(plan.record.size(), 1u);
        EXPECT_EQ(plan.record[0].status, c.status);
        EXPECT_EQ(plan.record[0].notes, c.notes);
        // The host serves as tester because neither the options nor the testcase names one.
        EXPECT_EQ(plan.record[0].tester, "rig-7");
    }
}

TEST(JunitReader, SuitesGiveTheirNameHostAndTimeAndSavedByIsTheTester) {
    // The inner suite has a name but no host or time, so its testcase must get those from the
    // suite around it. The soak suite is a sibling of outer and must inherit nothing.
    const std::string xml =
        "<testsuites>"
        "<testsuite name=\"outer\" hostname=\"rig-3\" timestamp=\"2026-01-10T08:00:00\">"
        "  <testsuite name=\"roaming\">" + testcase("1.8.3 roaming after reboot") + "</testsuite>"
        "</testsuite>"
        "<testsuite name=\"soak\">" + testcase("2.1 soak") + "</testsuite>"
        "</testsuites>";
    JunitFile file = read_junit(xml);
    ASSERT_EQ(file.cases.size(), 2u);
    EXPECT_EQ(file.cases[0].suite, "roaming");
    EXPECT_EQ(file.cases[0].host, "rig-3");
    EXPECT_EQ(file.cases[0].timestamp, "2026-01-10T08:00:00");
    EXPECT_EQ(file.cases[1].suite, "soak");
    // A host that no enclosing suite gives is an empty string, not an absent value.
    EXPECT_EQ(file.cases[1].host, "");

    // With no name in the options, the tester can come only from the host, and the soak case has
    // none. Its notes then leave out the host and run parts altogether.
    ImportPlan plan = plan_import(file, load_test_structure(), {}, {});
    EXPECT_EQ(plan.record[1].tester, std::nullopt);
    EXPECT_EQ(plan.record[1].notes, "Imported from JUnit: suite \"soak\"");
    // The name given in the options wins over the host: the first case would otherwise have rig-3
    // as its tester.
    plan = plan_import(file, load_test_structure(), {}, {}, {"Alice", false});
    EXPECT_EQ(plan.record[0].tester, "Alice");
    EXPECT_EQ(plan.record[1].tester, "Alice");

    // A single testsuite as the root.
    file = read_junit("<testsuite name=\"one\">" + testcase("5.1 tag") + "</testsuite>");
    ASSERT_EQ(file.cases.size(), 1u);
    EXPECT_EQ(file.cases[0].suite, "one");
}

// ---------------------------------------------------------------- matching

TEST(JunitMatching, AnExactIdFromAPropertyOrTheStartOfTheNameAndNothingElse) {
    // One row is a testcase's XML and either the place it must match or the reason it must not.
    struct Case {
        std::string testcase;
        std::optional<std::string> matched;    // stage:id
        // Rows that match pass {} here, which value-initialises the enum instead of taking this
        // default; the loop does not read the field for them.
        UnmatchedReason reason = UnmatchedReason::no_case_id;
        std::string named;
    };
    // An id in the name counts when it opens the name, bare or in brackets, and white space or the
    // end follows. So "1.8.3:" and "[1.8.3]roaming" fail, and "1.8.30" is not read as 1.8.3 with a
    // digit left over. A property may be called test_id or case_id, with its value in the
    // attribute or the text, and is trimmed: " 3.4 " gives 3.4. An unknown id is reported as such
    // when a property names it, while a name's unknown start counts as no id.
    const std::vector<Case> cases = {
        {testcase("throughput on 5 GHz", with_property("test_id", "1.8.3")), "1:1.8.3", {}, ""},
        {testcase("throughput", with_property("case_id", " 3.4 ")), "3:3.4", {}, ""},
        {testcase("throughput", "<properties><property name=\"test_id\">4.2</property></properties>"), "4:4.2", {}, ""},
        {testcase("1.8.3 roaming after reboot"), "1:1.8.3", {}, ""},
        {testcase("[1.8.3] roaming after reboot"), "1:1.8.3", {}, ""},
        {testcase("1.10"), "1:1.10", {}, ""},
        {testcase("5.7\tbuild"), "5:5.7", {}, ""},
        // The property decides, whatever the name says.
        {testcase("1.2 boot", with_property("test_id", "9.9")), std::nullopt, UnmatchedReason::unknown_case_id, "9.9"},
        {testcase("x", "<properties><property name=\"test_id\" value=\"1.2\"/><property name=\"case_id\" value=\"1.3\"/></properties>"),
         std::nullopt, UnmatchedReason::conflicting_ids, "1.2, 1.3"},
        {testcase("roaming after reboot 1.8.3"), std::nullopt, UnmatchedReason::no_case_id, ""},
        {testcase("1.8.3: roaming"), std::nullopt, UnmatchedReason::no_case_id, ""},
        {testcase("1.8.30 roaming"), std::nullopt, UnmatchedReason::no_case_id, ""},
        {testcase("[1.8.3]roaming"), std::nullopt, UnmatchedReason::no_case_id, ""},
        {testcase("test_1_8_3_roaming"), std::nullopt, UnmatchedReason::no_case_id, ""},
        {testcase("Roaming After Reboot"), std::nullopt, UnmatchedReason::no_case_id, ""},
        {testcase(""), std::nullopt, UnmatchedReason::no_case_id, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.testcase);
        ImportPlan plan = plan_of(suite_of(c.testcase));
        if (c.matched) {
            EXPECT_EQ(ids(plan.record), std::vector<std::string>{*c.matched});
            EXPECT_TRUE(plan.unmatched.empty());
        } else {
            EXPECT_TRUE(plan.record.empty());
            ASSERT_EQ(plan.unmatched.size(), 1u);
            // The unmatched entry points back by the testcase's position in the file, counted from
            // 0.
            EXPECT_EQ(plan.unmatched[0].testcase, 0u);
            EXPECT_EQ(plan.unmatched[0].reason, c.reason);
            EXPECT_EQ(plan.unmatched[0].named, c.named);
        }
    }
}

TEST(JunitMatching, AnIdOfTwoStagesMatchesNeither) {
    // A small catalogue of its own, in which 7.1 belongs to both stages and 1.0 to one.
    Catalog catalog{{{1, "one"}, {2, "two"}},
                    {{1, {{"1.0", "boot", "", ""}, {"7.1", "shared", "", ""}}}, {2, {{"7.1", "shared", "", ""}}}}};
    ImportPlan plan = plan_import(read_junit(suite_of(testcase("7.1 x") + testcase("1.0 y"))), catalog, {}, {});
    // The ambiguous testcase comes first in the file, and the one after it must still be planned:
    // one bad id does not stop the import.
    EXPECT_EQ(ids(plan.record), std::vector<std::string>{"1:1.0"});
    ASSERT_EQ(plan.unmatched.size(), 1u);
    EXPECT_EQ(plan.unmatched[0].reason, UnmatchedReason::ambiguous_id);
    EXPECT_EQ(plan.unmatched[0].named, "7.1");
}

TEST(JunitMatching, ACaseNamedTwiceTakesTheLastAndSaysSo) {
    // By position in the file: 0 is the failed 1.2, 1 has no id, 2 is 1.2 again through a
    // property, and 3 is 1.3. The two runs of 1.2 name it in different ways, so duplicates have to
    // be found by the matched case, not by the testcase's name.
    ImportPlan plan = plan_of(suite_of(testcase("1.2 first run", "<failure message=\"lost\"/>") +
                                       testcase("no id here") +
                                       testcase("rerun", with_property("test_id", "1.2")) + testcase("1.3 other")));
    EXPECT_EQ(ids(plan.record), (std::vector<std::string>{"1:1.2", "1:1.3"}));
    EXPECT_EQ(plan.record[0].status, "Passed");
    // The planned result carries the position of the testcase that won, here 2, and with it that
    // run's Passed in place of the first run's failure.
    EXPECT_EQ(plan.record[0].testcase, 2u);
    ASSERT_EQ(plan.duplicates.size(), 1u);
    // The outer parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the comma inside the braces.
    EXPECT_EQ(plan.duplicates[0].key, (CaseKey{1, "1.2"}));
    // The list holds each testcase that named the case, the winner included.
    EXPECT_EQ(plan.duplicates[0].testcases, (std::vector<std::size_t>{0, 2}));
    ASSERT_EQ(plan.unmatched.size(), 1u);
    EXPECT_EQ(plan.unmatched[0].testcase, 1u);
}

// ---------------------------------------------------------------- beside what is recorded

TEST(JunitPlan, APersonsResultIsKeptUnlessReplacedAndAnImportsIsWrittenOver) {
    // Four testcases for four situations: 1.0 meets a person's result, 1.1 an import's that
    // differs, 1.2 an import's that is equal, and 1.3 nothing recorded.
    const std::string xml = suite_of(testcase("1.0 boot") + testcase("1.1 bring-up", "<failure message=\"x\"/>") +
                                     testcase("1.2 onboarding") + testcase("1.3 new"));
    const std::string from = "Imported from JUnit: suite \"rig\", host rig-7";
    const ResultsMap current = results_of({
        {1, "1.0", "Passed", "checked by hand", "Bruno"},   // a person's, differing in its notes
        {1, "1.1", "Passed", from, "rig-7"},                // an earlier import's
        {1, "1.2", "Passed", from, "rig-7"},                // just what the file says
        {2, "2.0", "Failed", "untouched", "Bruno"},
    });
    // Where a result came from is told by this set, not by its notes or tester. 1.0 is absent from
    // it, so it counts as a person's.
    const std::set<CaseKey> imported = {{1, "1.1"}, {1, "1.2"}};

    ImportPlan plan = plan_of(xml, current, imported);
    // 1.1 may be written over because an import made it, and 1.3 is new. Stage 2's 2.0 is recorded
    // but not in the file, so it must turn up in none of the lists.
    EXPECT_EQ(ids(plan.record), (std::vector<std::string>{"1:1.1", "1:1.3"}));
    EXPECT_EQ(plan.record[0].status, "Failed");
    ASSERT_EQ(plan.kept.size(), 1u);
    // A kept entry holds both sides, the file's result and the recorded one, so that the two can
    // be shown together.
    EXPECT_EQ(plan.kept[0].from_file.key, (CaseKey{1, "1.0"}));
    EXPECT_EQ(plan.kept[0].recorded.notes, Value(std::string("checked by hand")));
    EXPECT_EQ(ids(plan.unchanged), std::vector<std::string>{"1:1.2"});

    // The flag true asks for replacement, which moves 1.0 from kept to record. The name stays
    // nullopt so that the tester still comes from the host; any other tester would make 1.2 differ
    // from what is recorded.
    plan = plan_of(xml, current, imported, {std::nullopt, true});
    EXPECT_EQ(ids(plan.record), (std::vector<std::string>{"1:1.0", "1:1.1", "1:1.3"}));
    EXPECT_TRUE(plan.kept.empty());
    EXPECT_EQ(ids(plan.unchanged), std::vector<std::string>{"1:1.2"});

    // A person's result the same as the file's, to the letter, is unchanged, not kept.
    plan = plan_of(suite_of(testcase("2.0 x", "<failure message=\"untouched\"/>")),
                   results_of({{2, "2.0", "Failed", "untouched\n" + from, "rig-7"}}));
    // No import is listed for this call, so 2.0 counts as a person's; equal status, notes and
    // tester are enough to put it here.
    EXPECT_EQ(ids(plan.unchanged), std::vector<std::string>{"2:2.0"});
    EXPECT_TRUE(plan.kept.empty() && plan.record.empty());
}

TEST(JunitPlan, TheCampaignsOwnPropertiesAreTakenAtTheirWord) {
    struct Case {
        std::string what, body;
        // An absent status expects the case under without_result and nothing to record.
        std::optional<std::string> status;   // none: no result
        // Absent notes or tester mean that the planned result has none, which differs from an
        // empty string.
        std::optional<std::string> notes, tester;
    };
    const std::string from = "Imported from JUnit: suite \"rig\", host rig-7";
    // Several properties have to share one block, so this takes the joined properties, where
    // with_property wraps a single one.
    auto props = [](const std::string& inner) { return "<properties>" + inner + "</properties>"; };
    auto prop = [](const std::string& key, const std::string& value) {
        return "<property name=\"" + key + "\" value=\"" + value + "\"/>";
    };
    // A status property spelled exactly as a campaign word settles the result, and notes and
    // tester then come from properties alone: the first row has neither, not even Alice. With
    // "blocked" or "Flaky" the element decides, and the usual notes and tester fill in unless
    // properties give them. The line break is written &#10; because an XML parser turns a literal
    // one in an attribute into a space.
    const std::vector<Case> cases = {
        {"a campaign word wins over the element, with its own notes and tester or none",
         props(prop("status", "Blocked")) + "<skipped message=\"Blocked\"/>", "Blocked", std::nullopt, std::nullopt},
        {"notes and tester exactly as written", props(prop("status", "Failed") + prop("notes", " two&#10;lines ") +
                                                      prop("tester", "Bruno")) + "<failure message=\"x\"/>",
         "Failed", " two\nlines ", "Bruno"},
        {"another letter case is no campaign word", props(prop("status", "blocked")) + "<failure message=\"x\"/>",
         "Failed", "x\n" + from, "Alice"},
        {"a rig's own status word", props(prop("status", "Flaky")), "Passed", from, "Alice"},
        {"a rig's notes and tester properties", props(prop("notes", "see log") + prop("tester", "ci-bot")) +
                                                     "<failure message=\"x\"/>",
         "Failed", "see log", "ci-bot"},
        {"an empty status: no result", props(prop("status", "")) + "<skipped/>", std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Alice is passed for every row, so the rows show both where the importer's name is used
        // and where it must not be.
        ImportPlan plan = plan_of(suite_of(testcase("1.2 onboarding", c.body)), {}, {}, {"Alice", false});
        if (!c.status) {
            EXPECT_TRUE(plan.record.empty());
            ASSERT_EQ(plan.without_result.size(), 1u);
            EXPECT_EQ(plan.without_result[0].key, (CaseKey{1, "1.2"}));
            // There is no planned result to look at, so the checks below would index an empty
            // list.
            continue;
        }
        ASSERT_EQ(plan.record.size(), 1u);
        EXPECT_EQ(plan.record[0].status, *c.status);
        EXPECT_EQ(plan.record[0].notes, c.notes);
        EXPECT_EQ(plan.record[0].tester, c.tester);
    }
}

// ---------------------------------------------------------------- out and back

TEST(JunitExport, TheSessionWrittenOutReadsBackCaseForCase) {
    // The rows cover text that needs escaping, a control character and a byte that is not valid
    // UTF-8, a status JUnit has no element for, a recorded "Not Started", and a case that the
    // catalogue lacks.
    const ResultsMap results = results_of({
        {1, "1.0", "Passed", "ok <fast> & \"clean\"\nsecond line", "Alice"},
        {1, "1.8.3", "Failed", "lost \x01 the\xff agent", "rig-7"},
        {2, "2.1", "Blocked", "", "Bruno"},
        {3, "3.0", "Not Started", "", ""},
        {9, "9.9", "Passed", "no such case", ""},
    });
    std::string xml;
    // The writer hands out its text in pieces; joining them gives the whole document. The time is
    // passed in, which lets the header be compared to the letter.
    write_junit({{"project_name", std::string("Mesh <4.2> RC1")}}, results, load_test_structure(),
                "2026-01-10T10:00:00", [&](std::string_view piece) { xml += piece; });

    // All 72 catalogue cases are written, run or not. One passed and one failed, so 70 are
    // skipped: the Blocked one, the recorded "Not Started" and the 68 with no result.
    EXPECT_NE(xml.find("<testsuites name=\"Mesh &lt;4.2&gt; RC1\" tests=\"72\" failures=\"1\" errors=\"0\" "
                       "skipped=\"70\" timestamp=\"2026-01-10T10:00:00\">"),
              std::string::npos);
    // XML 1.0 does not allow this character even as a reference, so one left in would make the
    // file unreadable to a parser.
    EXPECT_EQ(std::count(xml.begin(), xml.end(), '\x01'), 0);
    // Export walks the catalogue's cases, so a result recorded under an id outside it is left out.
    EXPECT_EQ(xml.find("9.9"), std::string::npos);
    // The [^"]* keeps the match inside the name attribute, so the counts are those of stage 2's
    // own suite. Its Blocked case is not a failure.
    EXPECT_EQ(std::regex_search(xml, std::regex("<testsuite name=\"Stage 2[^\"]*\" id=\"2\" tests=\"14\" failures=\"0\"")), true);

    // Read back, each result is what the session holds, to the letter; the
    // cases nobody ran carry no result.
    JunitFile file = read_junit(xml);
    ASSERT_EQ(file.cases.size(), 72u);
    // "Importer" must not appear in what is read back: each recorded result carries its own tester
    // in the file, even an empty one.
    ImportPlan plan = plan_import(file, load_test_structure(), {}, {}, {"Importer", false});
    EXPECT_TRUE(plan.unmatched.empty() && plan.duplicates.empty());
    // 72 cases less the four recorded ones that the catalogue knows.
    EXPECT_EQ(plan.without_result.size(), 68u);
    std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>> read;
    for (const auto& r : plan.record) read.emplace_back(r.key.test_id, r.status, r.notes, r.tester);
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>, std::optional<std::string>>>
        expected = {{"1.0", "Passed", "ok <fast> & \"clean\"\nsecond line", "Alice"},
                    {"1.8.3", "Failed", "lost \xEF\xBF\xBD the\xEF\xBF\xBD agent", "rig-7"},
                    {"2.1", "Blocked", "", "Bruno"},
                    {"3.0", "Not Started", "", ""}};
    // Only the second row changes on the way: the control character and the bad byte each come
    // back as U+FFFD, the bytes EF BF BD. The recorded "Not Started" returns as a result with
    // empty notes and tester, apart from the cases without one.
    EXPECT_EQ(read, expected);
    // The planned result's position leads back to its testcase, whose name is the id, a space and
    // the title, a form that the matching by name also accepts.
    EXPECT_EQ(file.cases[plan.record[1].testcase].name, "1.8.3 Wait 3 mins - SSID persistence check 3");
    // A dashboard reads the failure's message and a skip's word all the same.
    EXPECT_EQ(file.cases[plan.record[1].testcase].message, "lost \xEF\xBF\xBD the\xEF\xBF\xBD agent");
    EXPECT_EQ(file.cases[plan.record[2].testcase].message, "Blocked");
    // A case without a result is a skip too, and this message sets it apart from one recorded as
    // "Not Started".
    EXPECT_EQ(file.cases[plan.without_result[0].testcase].message, "No result recorded");
    // Notes survive with their line breaks, in the failure's message or a pass's output.
    EXPECT_NE(xml.find("<system-out>ok &lt;fast&gt; &amp; \"clean\"\nsecond line</system-out>"), std::string::npos);
}

TEST_F(HttpTest, ExportJunitWritesAFileTheDownloadSendsAsXml) {
    const std::string db_path = new_session({{"project_name", "Rooftop mesh"}});
    // ASSERT, because the rest of the test looks for this one failure in the exported file.
    ASSERT_EQ(post("/api/save-test", {{"db_path", db_path}, {"stage_id", 1}, {"test_id", "1.1"},
                                      {"status", "Failed"}, {"notes", "no beacon"}, {"tester", "Alice"}})["success"],
              true);
    auto reply = post("/api/export-junit", {{"db_path", db_path}});
    ASSERT_EQ(reply["success"], true) << reply;
    const std::string name = reply["report_path"];
    // regex_match must cover the whole string, so the reply is a bare file name with no directory,
    // ready to be put into the download URL.
    EXPECT_TRUE(std::regex_match(name, std::regex("mesh_junit_[0-9]{14}\\.xml"))) << name;

    auto res = client().Get(("/api/download-report/" + name).c_str());
    // The client gives an empty result when the request itself fails, and the lines below
    // dereference it.
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/xml");
    JunitFile file = read_junit(res->body);
    // Just one result was saved, and it failed, so the first failed case has to be 1.1. The ASSERT
    // that follows guards the dereference when none is found.
    auto failed = std::find_if(file.cases.begin(), file.cases.end(),
                               [](const JunitCase& c) { return c.outcome == JunitOutcome::failed; });
    ASSERT_NE(failed, file.cases.end());
    EXPECT_EQ(failed->named_ids, std::vector<std::string>{"1.1"});
    EXPECT_EQ(failed->message, "no beacon");

    // Taken after the good export, so that anything the two refused requests leave behind shows as
    // a difference.
    const auto before = temp_dir_entries();
    EXPECT_EQ(post("/api/export-junit", {{"db_path", "/etc/passwd"}})["error"], "Invalid database path");
    // This path lies in the right directory but names no session made here; it gets the same error
    // as the path outside.
    EXPECT_EQ(post("/api/export-junit", {{"db_path", (temp_dir() / "mesh_test_none.db").string()}})["error"],
              "Invalid database path");
    EXPECT_EQ(temp_dir_entries(), before);
}

}  // namespace
}  // namespace meshval::testing
