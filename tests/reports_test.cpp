// Report layouts and test order. The text report goes to a lab's customer, so
// most checks here compare bytes: whole goldens for the fixed examples, exact
// lines for the table and detail rules.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "catalog/catalog.h"
#include "report_text.h"
#include "store/value.h"

namespace meshval {
namespace {

// Builds recorded results in memory, renders them as text or CSV and compares the outcome with
// golden files or exact strings; test order, percentages and the roll-up are also checked
// directly. Small helpers make values, results and stages, and others cut a rendered report back
// into sections, lines, ids or CSV columns, so that a test can look at one part. The reports use
// the catalog from load_test_structure() and a fixed time of generation, which keeps their bytes
// the same on each run. Golden files are found beside this source file, through the path the
// compiler was given.
std::filesystem::path golden(const char* name) {
    return std::filesystem::path(__FILE__).parent_path() / "golden" / name;
}
constexpr const char* kGenerated = "2025-03-04 12:00:00";

Value text(std::string s) { return Value{std::move(s)}; }

// The tester comes before the notes here, while Result takes the notes first; the body swaps them.
// A tester or notes left out is a NULL value, which differs from text(""): a NULL tester prints as
// None in the text report's table and as an empty field in the CSV.
TestEntry result(Value test_id, Value status, Value tester = {}, Value notes = {},
                 Value timestamp = text("2025-03-04 10:00:00")) {
    return TestEntry{std::move(test_id),
                     Result{std::move(status), std::move(notes), std::move(tester), std::move(timestamp)}};
}

std::string read_file(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are in the file. When the file is missing the check
    // fails but the function goes on and returns an empty string.
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "missing golden " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> split_lines(const std::string& report) {
    std::vector<std::string> lines;
    std::istringstream in(report);
    // A newline at the very end adds no empty last line, while a note with a line break in it
    // becomes two lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// From the stage rule above "STAGE n:" up to the next stage rule or the
// overall summary's heavy rule.
std::string stage_section(const std::string& report, int stage) {
    const std::string rule(80, '-');
    // The newline before and the colon after tie the match to a heading line and to the whole
    // stage number.
    std::size_t title = report.find("\nSTAGE " + std::to_string(stage) + ": ");
    if (title == std::string::npos) return {};
    // Searching backwards from the newline before the title finds the rule directly above it,
    // which begins 80 characters earlier.
    std::size_t start = report.rfind(rule, title);
    std::size_t next_stage = report.find(rule + "\nSTAGE ", title);
    std::size_t overall = report.find(std::string(80, '=') + "\nOVERALL SUMMARY", title);
    // The last stage has no next one, so next_stage is npos, the largest size, and the minimum
    // picks the overall summary. The section ends before the following rule, so two sections do
    // not overlap.
    return report.substr(start, std::min(next_stage, overall) - start);
}

std::string overall_summary(const std::string& report) {
    // Without a summary find() gives npos and substr() throws std::out_of_range, which fails the
    // test.
    return report.substr(report.find(std::string(80, '=') + "\nOVERALL SUMMARY"));
}

bool has_line(const std::string& report, const std::string& line) {
    // Lines are compared whole, so the blanks that pad the last column count too.
    auto lines = split_lines(report);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The test ids of a stage's table rows, in the order printed.
std::vector<std::string> table_ids(const std::string& section) {
    std::vector<std::string> ids;
    bool in_table = false;
    for (const std::string& line : split_lines(section)) {
        if (line.rfind("  Test ID    Description", 0) == 0) { in_table = true; continue; }
        // Skips what comes before the table heading, and the dashed line under it.
        if (!in_table || line.rfind("  ---", 0) == 0) continue;
        // The first blank line after the rows ends the table; the detail blocks further down are
        // left to detail_ids().
        if (line.empty()) break;
        // The id starts at column 2 and runs to the next blank: in "  1.8.1      ..." that blank
        // is at 7, which gives 5 characters. An id with a blank inside would be cut there.
        ids.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return ids;
}

std::vector<std::string> detail_ids(const std::string& section) {
    std::vector<std::string> ids;
    // The colon tells a detail block from the table heading, which has "Test ID" followed by
    // blanks. The prefix is 11 characters long, hence the substr(11) below.
    for (const std::string& line : split_lines(section))
        if (line.rfind("  Test ID: ", 0) == 0) ids.push_back(line.substr(11));
    return ids;
}

// Splits at every line end and comma without regard to quotes, so it suits only columns that stand
// before a quoted field, in records without line breaks inside. The tests ask for columns 0 and 1,
// the stage and test ids, which come before the description.
std::vector<std::string> csv_column(const std::string& csv, std::size_t column) {
    std::vector<std::string> values;
    std::istringstream in(csv);
    std::string record;
    std::getline(in, record);  // header
    while (std::getline(in, record)) {
        std::istringstream fields(record);
        std::string field;
        // Each getline overwrites field, so after column + 1 reads it holds the one asked for.
        for (std::size_t i = 0; i <= column; ++i) std::getline(fields, field, ',');
        values.push_back(field);
    }
    return values;
}

std::string crlf_lines(const std::vector<std::string>& records) {
    std::string out;
    // The last record gets its CRLF as well, as the reports end with one.
    for (const std::string& record : records) out += record + "\r\n";
    return out;
}

std::vector<std::string> ids_of(const std::vector<const TestEntry*>& tests) {
    std::vector<std::string> ids;
    // display_text() turns ids that are not text into something comparable: NULL reads "None" and
    // the number 2.5 reads "2.5".
    for (const TestEntry* test : tests) ids.push_back(display_text(test->test_id));
    return ids;
}

// The ids are stored in the order given, which stands for the order read from the database; the
// order tests depend on that for ids of equal value.
StageEntry stage_of_ids(Value stage_id, const std::vector<std::string>& ids) {
    StageEntry stage{std::move(stage_id), {}};
    for (const std::string& id : ids) stage.tests.push_back(result(text(id), text("Passed")));
    return stage;
}

ProjectInfo lab_project() {
    return {{"project_name", text("Rooftop mesh")}, {"test_date", text("2025-03-04")},
            {"tester_name", text("lab-a")}};
}

// ---------------------------------------------------------------- test order

TEST(TestOrder, CatalogIdsOfStageOneReadInCatalogOrder) {
    StageEntry stage = stage_of_ids(std::int64_t{1},
        {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8.1", "1.8.2", "1.8.3",
         "1.8.4", "1.8.5", "1.9", "1.10", "1.11", "1.12", "1.13", "1.14", "1.15", "1.16",
         "1.17", "1.18"});
    // Ids are ordered as decimal numbers, not by their parts: 1.10 equals 1.1 and follows it
    // because it was read later, and 1.11 to 1.18 come before 1.2. The ids 1.8.1 to 1.8.5 are no
    // decimals and go by their leading 1.8, between 1.7 and 1.9.
    EXPECT_EQ(ids_of(ordered_tests(stage)),
              (std::vector<std::string>{"1.0", "1.1", "1.10", "1.11", "1.12", "1.13", "1.14",
                                        "1.15", "1.16", "1.17", "1.18", "1.2", "1.3", "1.4",
                                        "1.5", "1.6", "1.7", "1.8.1", "1.8.2", "1.8.3",
                                        "1.8.4", "1.8.5", "1.9"}));
}

TEST(TestOrder, EqualValuesKeepTheOrderRead) {
    struct Case { std::vector<std::string> read, expected; };
    // In the first two rows 1.1 and 1.10 have the same value, so whichever was read first stays
    // first, while 1.11 moves to the end. The ids of the third row are all worth 2.1 despite
    // blanks, sign, exponent and trailing zeros, so nothing moves. A sort that is not stable could
    // break these.
    for (const Case& c : std::vector<Case>{
             {{"1.11", "1.10", "1.0", "1.1"}, {"1.0", "1.10", "1.1", "1.11"}},
             {{"1.11", "1.1", "1.0", "1.10"}, {"1.0", "1.1", "1.10", "1.11"}},
             {{"2.10", " 2.1 ", "2.100", "+2.1e0"}, {"2.10", " 2.1 ", "2.100", "+2.1e0"}},
         }) {
        EXPECT_EQ(ids_of(ordered_tests(stage_of_ids(std::int64_t{1}, c.read))), c.expected);
    }
}

TEST(TestOrder, NonDecimalIdsGoByTheirLeadingNumberThenNaturally) {
    StageEntry stage = stage_of_ids(std::int64_t{1},
        {"1.9", "1.8.10", "1.8.2", "x-ray", "1.8.1", "1.8", "1.7", "1.8.02", "1.8.a", "1.80"});
    // Three rules show here. 1.8 and 1.80 are decimals of equal value and come before the other
    // ids with a leading 1.8. Among those the rest is compared with its digits as numbers, so .2
    // comes before .10, and .2 and .02 tie and keep the order read. x-ray has no leading number
    // and goes last.
    EXPECT_EQ(ids_of(ordered_tests(stage)),
              (std::vector<std::string>{"1.7", "1.8", "1.80", "1.8.1", "1.8.2", "1.8.02",
                                        "1.8.10", "1.8.a", "1.9", "x-ray"}));
}

TEST(TestOrder, IdsWithoutLeadingNumberComeLastInTheOrderRead) {
    StageEntry stage{std::int64_t{2}, {}};
    // Numbers and blobs take part with the value they show: the integer 3, the double 2.5 and the
    // blob "2.7" are sorted among the numeric texts. NULL, the empty text, "-" and "." have no
    // leading number and stay in the order read, after those.
    for (Value id : {text("zeta"), text("2.0"), Value{}, text(""), text("alpha"), text("-"),
                     Value{std::int64_t{3}}, Value{2.5}, text("."), Value{Blob{"2.7"}}})
        stage.tests.push_back(result(id, text("Passed")));
    EXPECT_EQ(ids_of(ordered_tests(stage)),
              (std::vector<std::string>{"2.0", "2.5", "2.7", "3", "zeta", "None", "", "alpha",
                                        "-", "."}));
}

TEST(TestOrder, DecimalLiteralSyntax) {
    // Both flags false means that the two ids tie; less and greater are never both true.
    struct Case { const char* a; const char* b; bool less; bool greater; };
    for (const Case& c : std::vector<Case>{
             {"2", " 2\t", false, false},        // white space aside
             {"10", "+1e1", false, false},
             {"-1", "0", true, false},
             {".5", "1", true, false},
             {"5.", "5", false, false},
             {"1e300", "1e999", true, false},    // out of range: infinity, still ordered
             {"1e-999", "0", false, false},      // underflows to zero
             {"1e999", "1e999x", true, false},   // same leading value, decimal first
             {"1", "1e", true, false},           // "1e" is no literal: leading 1, rest "e"
             {"0x10", "1", true, false},         // leading 0
             {"1..2", "1.5", true, false},       // leading "1."
             {"1.2.3", "1.2", false, true},
         }) {
        // Both directions are asked, since a tie and a wrong order look alike from one side.
        EXPECT_EQ(test_id_less(text(c.a), text(c.b)), c.less) << c.a << " < " << c.b;
        EXPECT_EQ(test_id_less(text(c.b), text(c.a)), c.greater) << c.b << " < " << c.a;
    }
}

// A sort may rely on this property of its comparison; with one that breaks it, the standard
// algorithms have undefined behaviour. The test tries all triples of 27 ids, 19683 in number.
TEST(TestOrder, IsAStrictWeakOrdering) {
    std::vector<Value> ids;
    // The list mixes ties ("1", "1.0", " 1"), ids that share a leading number but differ in the
    // rest, and ids with no digits. "inf" and "nan" are words that strtod() would accept; a NaN
    // compares false with everything, so taking one as a number would break the last check below.
    for (const char* id : {"1", "1.0", "1.00", " 1", "1.8", "1.8.1", "1.8.01", "1.8.2", "1.8.10",
                           "1.8.a", "1.8.", "1.8-", "1.8 x", "1e", "1e1", "10", "-0", "0", "abc",
                           "", "1.8.1.1", "1.8.1a", "inf", "nan"})
        ids.push_back(text(id));
    // NULL and real numbers join in, so that the double 1.8 and the integer 10 meet their text
    // forms "1.8" and "10".
    ids.push_back(Value{});
    ids.push_back(Value{1.8});
    ids.push_back(Value{std::int64_t{10}});
    auto less = [](const Value& a, const Value& b) { return test_id_less(a, b); };
    // Neither comes before the other: a tie, which need not mean the same text.
    auto equivalent = [&](const Value& a, const Value& b) { return !less(a, b) && !less(b, a); };
    for (const Value& a : ids) {
        EXPECT_FALSE(less(a, a)) << display_text(a);
        for (const Value& b : ids)
            for (const Value& c : ids) {
                std::string triple = display_text(a) + " | " + display_text(b) + " | " + display_text(c);
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << triple;
                }
                // Ties must carry over as well: if a ties with b and b with c, then a ties with c.
                // This is the part that a mix of numeric and textual comparison breaks most
                // easily.
                if (equivalent(a, b) && equivalent(b, c)) {
                    EXPECT_TRUE(equivalent(a, c)) << triple;
                }
            }
    }
}

// ------------------------------------------------------ percentage, roll-up

TEST(Percentage, OneDecimalRoundedFromTheDouble) {
    struct Case { std::int64_t count, total; const char* expected; };
    // 1/16 is exactly 6.25 percent and 3/16 exactly 18.75; such ties go to the even digit, giving
    // 6.2 and 18.8. 23/80 is different: divided first and then multiplied by 100, the double falls
    // just below 28.75 and gives 28.7. Multiplying first would give exactly 28.75 and print 28.8,
    // so the order of the arithmetic shows in the report.
    for (const Case& c : std::vector<Case>{{1, 3, "33.3"}, {2, 3, "66.7"}, {1, 16, "6.2"},
                                           {3, 16, "18.8"}, {23, 80, "28.7"}, {0, 7, "0.0"},
                                           {7, 7, "100.0"}, {1, 2, "50.0"}}) {
        EXPECT_EQ(format_percentage(c.count, c.total), c.expected) << c.count << "/" << c.total;
    }
}

TEST(RollUp, FirstMatchingRuleWins) {
    struct Case { StatusCounts counts; const char* expected; };
    // The counts stand in the order total, passed, failed, blocked, not started. The rules are
    // tried from the top: no tests at all, then any failed, any blocked, any not started, and
    // otherwise Passed. So {4, 1, 1, 1, 1} is Failed although it also has a blocked test, and {2,
    // 0, 0, 0, 0} is Passed because nothing speaks against it.
    for (const Case& c : std::vector<Case>{
             {{0, 0, 0, 0, 0}, "Not Started"},
             {{4, 1, 1, 1, 1}, "Failed"},
             {{4, 1, 0, 2, 1}, "Blocked"},
             {{4, 3, 0, 0, 1}, "In Progress"},
             {{3, 3, 0, 0, 0}, "Passed"},
             {{2, 0, 0, 0, 0}, "Passed"},   // only words outside the four
         }) {
        EXPECT_EQ(roll_up(c.counts), c.expected);
    }
}

// --------------------------------------------------------------- text report

TEST(TextReport, EmptyResultsMatchGolden) {
    EXPECT_EQ(render_text_report(lab_project(), {}, load_test_structure(), kGenerated),
              read_file(golden("empty_report.txt")));
}

TEST(TextReport, StageFiveWorkedExampleMatchesGolden) {
    // 5.2 is recorded before 5.1, so the section also shows that the report sorts. One result has
    // empty notes and the other a NULL tester.
    ResultsMap results{{std::int64_t{5},
                        {result(text("5.2"), text("Passed"), text("lab-a"), text(""),
                                text("2025-03-04 10:15:02")),
                         result(text("5.1"), text("Blocked"), {}, text("Waiting for build server"),
                                text("2025-03-04 11:40:37"))}}};
    std::string report = render_text_report(lab_project(), results, load_test_structure(), kGenerated);
    // Only the stage 5 section is compared, so changes in other sections leave this golden alone.
    EXPECT_EQ(stage_section(report, 5), read_file(golden("stage5_example.txt")));
}

// Every catalog test once, recorded stage 5 first and each stage backwards, so
// the report's own order shows; statuses, notes and testers cycle through the
// interesting forms.
ResultsMap full_campaign(const Catalog& catalog) {
    // Seven statuses, three testers and a cycle of four for the notes share no common factor, so a
    // combination comes back only after 84 tests. "Skipped" is outside the four counted words, and
    // "Prüflabor" has a character of two bytes in UTF-8, which shows whether padding counts
    // characters.
    const std::vector<Value> statuses{text("Passed"), text("Passed"), text("Failed"),
                                      text("Blocked"), text("Not Started"), text("Passed"),
                                      text("Skipped")};
    const std::vector<Value> testers{text("lab-a"), text("Prüflabor"), text("night-shift-crew-b")};
    ResultsMap results;
    // Runs on across the stages and is not reset, so that each stage starts at another point of
    // the cycles.
    int running = 0;
    for (auto stage = catalog.stages.rbegin(); stage != catalog.stages.rend(); ++stage) {
        StageEntry entry{std::int64_t{stage->id}, {}};
        const auto& cases = catalog.test_cases.at(stage->id);
        for (auto test_case = cases.rbegin(); test_case != cases.rend(); ++test_case, ++running) {
            // Stays NULL for remainders 0 and 3, unless a line below sets it.
            Value notes;
            if (running % 4 == 1) notes = text("");
            if (running % 4 == 2) notes = text("Retest after firmware 2.1, see log");
            // The two fixed cases come after the cycle because they replace what it set: 7 has
            // remainder 3 and would be NULL, and 10 has remainder 2 and would get the retest note.
            // "0" is a note like any other and has to be printed.
            if (running == 7) notes = text("0");
            if (running == 10) notes = text("Rebooted twice\nsecond boot clean");
            Value tester = running == 13 ? Value{} : testers[running % testers.size()];
            char stamp[32];
            // One minute a test, starting at 09:00: number 75 gets 9 + 75 / 60 = 10 hours and 75 %
            // 60 = 15 minutes, so 10:15:00.
            std::snprintf(stamp, sizeof stamp, "2025-03-04 %02d:%02d:00", 9 + running / 60, running % 60);
            entry.tests.push_back(result(text(test_case->id), statuses[running % statuses.size()],
                                         tester, notes, text(stamp)));
        }
        results.push_back(std::move(entry));
    }
    return results;
}

TEST(TextReport, FullCampaignMatchesGolden) {
    const Catalog& catalog = load_test_structure();
    ProjectInfo project{{"project_name", text("Rooftop mesh")}, {"test_date", text("2025-03-04")},
                        {"tester_name", text("Prüflabor")}};
    std::string report = render_text_report(project, full_campaign(catalog), catalog, kGenerated);
    // With the environment variable set, even to an empty value, the report is written and then
    // compared with itself, so such a run says nothing about the layout. The temporary stream
    // closes at the end of its statement, before read_file() opens the path.
    const auto path = golden("full_report.txt");
    // Regenerate after a deliberate layout change, then review the diff by eye.
    if (std::getenv("MESHVAL_WRITE_GOLDEN")) std::ofstream(path, std::ios::binary) << report;
    EXPECT_EQ(report, read_file(path));
}

TEST(TextReport, HeaderPrintsMissingEmptyAndNullNames) {
    // Three cases that must look different: an empty name prints nothing, a NULL date prints None,
    // and the tester, whose key is missing, prints N/A. The unrelated key leaves no trace in the
    // header.
    ProjectInfo project{{"project_name", text("")}, {"test_date", Value{}},
                        {"unrelated", text("x")}};
    std::string report = render_text_report(project, {}, load_test_structure(), kGenerated);
    EXPECT_NE(report.find("\n\nProject: \nTest Date: None\nTester: N/A\nGenerated: 2025-03-04 12:00:00\n\n"),
              std::string::npos);
}

TEST(TextReport, TableRowsPadTruncateAndShift) {
    // The ids are chosen for their widths: 2.12345678 fills the id column of 10 exactly, while
    // 2.1234567890 is two characters too long. Ids the catalog does not know get a blank
    // description.
    ResultsMap results{
        {std::int64_t{2},
         {result(text("2.4"), text("Failed"), text("Prüflabor")),
          result(text("2.13"), text("Passed"), text("lab-a")),
          result(text("2.99"), text("Passed"), text("lab-a")),
          result(text("2.10"), text("Waiting-for-hardware"), text("a-very-long-tester-name")),
          result(text("2.1234567890"), text("Passed"), text("lab-a")),
          result(text("2.12345678"), text("Not Started-ish"), text("nineteen-chars-abcd"))}},
        {std::int64_t{1}, {result(text("1.14"), text("Blocked"), {})}}};
    std::string report = render_text_report(lab_project(), results, load_test_structure(), kGenerated);
    std::string stage2 = stage_section(report, 2);

    // The columns are 10, 50, 15 and 20 characters wide with one blank between them. A description
    // of up to 45 characters stays whole, as for 2.13; a longer one is cut to 42 and gets three
    // dots. Ids, statuses and testers are not cut: a long one pushes the rest of its row to the
    // right. "Prüflabor" is padded as 9 characters, not as its 10 bytes.
    for (const char* row : {
             "  Test ID    Description                                        Status          Tester              ",
             "  2.4        Test 2.4GHz connectivity with gateway priv...      Failed          Prüflabor           ",
             "  2.13       Change SSID in gateway and verify propagation      Passed          lab-a               ",
             "  2.99                                                          Passed          lab-a               ",
             "  2.10       Verify reboot resilience and automatic con...      Waiting-for-hardware a-very-long-tester-name",
             "  2.1234567890                                                    Passed          lab-a               ",
             "  2.12345678                                                    Not Started-ish nineteen-chars-abcd ",
         }) {
        EXPECT_TRUE(has_line(stage2, row)) << "missing row\n[" << row << "]\nin\n" << stage2;
    }
    EXPECT_TRUE(has_line(stage_section(report, 1),
        "  1.14       Try connecting to all bands individually a...      Blocked         None                "));
}

TEST(TextReport, UnknownTestIdHasEmptyPriorityAndNoDetails) {
    ResultsMap results{{std::int64_t{2}, {result(text("2.99"), text("Passed"), text("lab-a"))}},
                       {std::int64_t{1}, {result(text("2.4"), text("Passed"), text("lab-a"))}}};
    std::string report = render_text_report(lab_project(), results, load_test_structure(), kGenerated);
    for (int stage : {1, 2}) {   // 2.4 is a stage 2 id: under stage 1 it matches nothing
        std::string section = stage_section(report, stage);
        // The Priority line is printed even when there is nothing to put after it; only the
        // Details block is left out.
        EXPECT_NE(section.find("  Status: Passed\n  Priority: \n  Tester: lab-a\n"), std::string::npos)
            << section;
        EXPECT_EQ(section.find("  Details:"), std::string::npos);
    }
}

TEST(TextReport, DetailBlockSplitsDetailsAndShowsNotesOnlyWhenPresent) {
    // Four forms of notes: "0" and the two-line text must be shown, the empty text and NULL must
    // not.
    ResultsMap results{{std::int64_t{2},
                        {result(text("2.4"), text("Passed"), text("lab-a"), text("0")),
                         result(text("2.5"), text("Passed"), text("lab-a"), text("")),
                         result(text("2.6"), text("Passed"), text("lab-a"), Value{}),
                         result(text("2.7"), text("Passed"), text("lab-a"), text("first\nsecond"))}}};
    std::string section = stage_section(
        render_text_report(lab_project(), results, load_test_structure(), kGenerated), 2);

    EXPECT_NE(section.find(
                  "  Test ID: 2.4\n"
                  "  Status: Passed\n"
                  "  Priority: stage 3 blocker\n"
                  "  Details:\n"
                  "    • Disable all private VAP's in gateway side & disable 5Ghz and 6Ghz radio in agent 1 device\n"
                  "    • Connect Mobile phone to private ssid's (Try with 2Ghz)\n"
                  "      • Connection should be successful\n"
                  "      • Internet browsing should work\n"
                  "      • No crash of agent/Vantril should happen\n"
                  "      • No kernel panic\n"
                  "  Notes: 0\n"
                  "  Tester: lab-a\n"),
              std::string::npos)
        << section;
    // The note is printed as it was typed, so its second line starts at the margin without an
    // indent.
    EXPECT_NE(section.find("  Notes: first\nsecond\n  Tester: lab-a\n"), std::string::npos);
    auto lines = split_lines(section);
    // A note of two lines still has one label, so 2.4 and 2.7 make the two.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("  Notes:", 0) == 0; }),
              2);   // 2.5 (empty) and 2.6 (NULL) have none
}

TEST(TextReport, StatusesOutsideTheFourWordsCountInTotalsOnly) {
    // None of the three counts as Passed: one status is NULL, "passed" differs in case and
    // "Skipped" is another word.
    ResultsMap results{{std::int64_t{3},
                        {result(text("3.1"), Value{}), result(text("3.2"), text("passed")),
                         result(text("3.3"), text("Skipped"))}}};
    std::string report = render_text_report(lab_project(), results, load_test_structure(), kGenerated);
    // The total is 3 while the four counts are 0, and the stage still reads Passed, as in the last
    // roll-up case: nothing failed, was blocked or is left to start.
    EXPECT_NE(stage_section(report, 3).find(
                  "Summary:\n  Total Tests: 3\n  Passed: 0 (0.0%)\n  Failed: 0 (0.0%)\n"
                  "  Blocked: 0 (0.0%)\n  Not Started: 0 (0.0%)\n\nStage Status: Passed\n\n"),
              std::string::npos);
    EXPECT_TRUE(has_line(stage_section(report, 3),
        "  3.1        Make sure vantril is up and running                None            None                "));
}

TEST(TextReport, StagesOutsideTheCatalogCountOnlyOverall) {
    // A stage matches the catalog only as a whole number that is listed there. 6 is not listed,
    // 1.5 is not whole, the text "2" is not the number 2, and NULL is no number, so none of these
    // gets a section.
    ResultsMap results{
        {std::int64_t{6}, {result(text("6.1"), text("Failed"))}},
        {Value{1.5}, {result(text("1.5"), text("Blocked"))}},
        {text("2"), {result(text("2.1"), text("Not Started"))}},
        {Value{}, {result(text("x"), text("Passed"))}},
        {std::int64_t{4}, {result(text("4.1"), text("Passed")), result(text("4.2"), text("Passed")),
                           result(text("4.3"), text("Passed"))}}};
    std::string report = render_text_report(lab_project(), results, load_test_structure(), kGenerated);

    for (int stage : {1, 2, 3, 5}) {
        std::string section = stage_section(report, stage);
        EXPECT_EQ(section.find("Summary:"), std::string::npos) << section;
        // A stage without results ends right after its heading: 80 dashes and four newlines make
        // the 84 characters.
        EXPECT_EQ(section.substr(section.size() - 84), std::string(80, '-') + "\n\n\n\n");
    }
    EXPECT_EQ(report.find("STAGE 6"), std::string::npos);
    // Stage 4 passes although the overall status below is Failed, because the failed result
    // belongs to stage 6.
    EXPECT_NE(stage_section(report, 4).find("Stage Status: Passed\n"), std::string::npos);
    // Seven results: three from stage 4 and one from each of the four others. Passed is 3 + 1 = 4,
    // and 4 / 7 gives 57.1%; the single failed, blocked and not started results give 14.3% each.
    EXPECT_EQ(overall_summary(report),
              std::string(80, '=') + "\nOVERALL SUMMARY\n" + std::string(80, '=') +
                  "\n\nTotal Tests: 7\nPassed: 4 (57.1%)\nFailed: 1 (14.3%)\nBlocked: 1 (14.3%)\n"
                  "Not Started: 1 (14.3%)\n\nOverall Status: Failed\n\n" +
                  std::string(80, '=') + "\nEND OF REPORT\n" + std::string(80, '=') + "\n");
}

TEST(TextReport, StageOnePlacesIdsTheSameInTableDetailsAndCsv) {
    // The two lists differ only in where 1.1 and 1.10 stand, which are equal as numbers.
    for (const auto& read : std::vector<std::vector<std::string>>{
             {"1.9", "1.10", "1.8.2", "1.1", "1.0", "1.8.1", "1.11", "1.7", "1.2"},
             {"1.9", "1.1", "1.8.2", "1.10", "1.0", "1.8.1", "1.11", "1.7", "1.2"}}) {
        ResultsMap results{stage_of_ids(std::int64_t{1}, read)};
        std::vector<std::string> expected{"1.0", "1.1", "1.10", "1.11", "1.2", "1.7", "1.8.1",
                                          "1.8.2", "1.9"};
        // The first list has 1.10 at index 1, ahead of 1.1, so the pair is expected the other way
        // round.
        if (read[1] == "1.10") std::swap(expected[1], expected[2]);

        const Catalog& catalog = load_test_structure();
        std::string section = stage_section(render_text_report(lab_project(), results, catalog, kGenerated), 1);
        // The table, the detail blocks and the CSV are read back separately, so a layout that
        // broke the tie in its own way would show here.
        EXPECT_EQ(table_ids(section), expected);
        EXPECT_EQ(detail_ids(section), expected);
        EXPECT_EQ(csv_column(render_csv_report(results, catalog), 1), expected);
    }
}

TEST(Reports, EveryValueKindPrintsWithoutThrowing) {
    // NULL, an integer, a double, an empty text, a text with each character that matters to CSV
    // quoting except the carriage return, and a blob with a control byte.
    const std::vector<Value> kinds{Value{}, Value{std::int64_t{-7}}, Value{2.0}, text(""),
                                   text("a,\"b\"\n"), Value{Blob{"\x01zip"}}};
    ResultsMap results;
    for (const Value& stage : kinds) {
        StageEntry entry{stage, {}};
        // The same value fills all five fields, so with six stages of six results each kind
        // appears in each place.
        for (const Value& v : kinds) entry.tests.push_back(result(v, v, v, v, v));
        results.push_back(entry);
    }
    results.push_back({std::int64_t{5}, {result(Value{std::int64_t{5}}, text("Passed"))}});
    // Header values need not be text either: the blob prints its bytes, the double keeps its ".0"
    // and the integer prints plainly.
    ProjectInfo project{{"project_name", Value{Blob{"bytes"}}}, {"test_date", Value{20250304.0}},
                        {"tester_name", Value{std::int64_t{42}}}};
    const Catalog& catalog = load_test_structure();

    std::string report, csv;
    EXPECT_NO_THROW(report = render_text_report(project, results, catalog, kGenerated));
    EXPECT_NO_THROW(csv = render_csv_report(results, catalog));
    EXPECT_NE(report.find("Project: bytes\nTest Date: 20250304.0\nTester: 42\n"), std::string::npos);
    // A numeric test id is no catalog id: the stage 5 row has no description.
    EXPECT_TRUE(has_line(stage_section(report, 5),
        "  5                                                             Passed          None                "));
    // Stage 5 is in the catalog but the number 5 is no test id there, so description and priority
    // are empty; notes and tester are empty because they are NULL.
    EXPECT_NE(csv.find("\r\n5,5,,,Passed,,,2025-03-04 10:00:00\r\n"), std::string::npos);
}

// ---------------------------------------------------------------- CSV report

// Reports written to a file go out in pieces: together they must be the very
// report the string form gives, and no piece may end inside a row.
TEST(Reports, PiecesOfALargeReportAddUpToTheWholeOne) {
    const Catalog& catalog = load_test_structure();
    ResultsMap results;   // over a mebibyte in either layout
    for (int stage = 1; stage <= 5; ++stage) {
        StageEntry entry{std::int64_t{stage}, {}};
        // Notes of more than 200 bytes in each of 5000 results make the report big enough to be
        // written in several pieces. They hold no line break, so that a newline in the output
        // marks the end of a line or row.
        for (int n = 1; n <= 1000; ++n)
            entry.tests.push_back(result(text(std::to_string(stage) + "." + std::to_string(n)), text("Passed"),
                                         text("lab-a"), text("run " + std::to_string(n) + std::string(200, '.'))));
        results.push_back(std::move(entry));
    }
    ProjectInfo project = lab_project();
    struct Layout {
        const char* name;
        std::string whole;
        std::function<void(const ReportWriter&)> write;
    };
    // The callbacks hold the project, results and catalog by reference; those are declared before
    // the list and outlive it.
    const std::vector<Layout> layouts = {
        {"text", render_text_report(project, results, catalog, kGenerated),
         [&](const ReportWriter& w) { write_text_report(project, results, catalog, kGenerated, w); }},
        {"csv", render_csv_report(results, catalog),
         [&](const ReportWriter& w) { write_csv_report(results, catalog, w); }},
    };
    for (const auto& layout : layouts) {
        SCOPED_TRACE(layout.name);
        std::vector<std::string> pieces;
        // Each piece is copied into a string of its own, because a view need not stay valid once
        // the callback has returned.
        layout.write([&](std::string_view piece) { pieces.emplace_back(piece); });
        // With a single piece the checks below would prove nothing about where reports are split.
        ASSERT_GT(pieces.size(), 1u);
        std::string joined;
        for (const auto& piece : pieces) {
            // CSV rows end in CRLF, so the last byte is a newline in both layouts.
            EXPECT_EQ(piece.back(), '\n');
            joined += piece;
        }
        EXPECT_EQ(joined, layout.whole);
    }
}

TEST(CsvReport, WorkedExampleIsByteExact) {
    // Recorded out of order on purpose: stage 5 before 2, and 5.2 before 5.1; the CSV sorts both.
    ResultsMap results{
        {std::int64_t{5},
         {result(text("5.2"), text("Passed"), text("lab-a"), text(""), text("2025-03-04 10:15:02")),
          result(text("5.1"), text("Blocked"), {}, text("Waiting for build server"),
                 text("2025-03-04 11:40:37"))}},
        {std::int64_t{2},
         {result(text("2.9"), text("Failed"), text("lab-b"), text("Retest after \"reboot\", see log"),
                 text("2025-03-05 09:00:00"))}}};
    // The description of 2.9 is quoted for its commas, and the quotes inside its notes are
    // doubled. The NULL tester of 5.1 and the empty notes of 5.2 both become an empty field, so
    // the CSV does not tell them apart.
    EXPECT_EQ(render_csv_report(results, load_test_structure()),
              crlf_lines({
                  "Stage ID,Test ID,Description,Priority,Status,Notes,Tester,Timestamp",
                  "2,2.9,\"Repeat test cases 4,5,6\",stage 3 blocker,Failed,\"Retest after \"\"reboot\"\", see log\",lab-b,2025-03-05 09:00:00",
                  "5,5.1,Tag code base,Required,Blocked,Waiting for build server,,2025-03-04 11:40:37",
                  "5,5.2,Banana pi Base build,Required,Passed,,lab-a,2025-03-04 10:15:02",
              }));
}

TEST(CsvReport, EmptyResultsGiveTheHeaderAlone) {
    EXPECT_EQ(render_csv_report({}, load_test_structure()),
              "Stage ID,Test ID,Description,Priority,Status,Notes,Tester,Timestamp\r\n");
}

TEST(CsvReport, QuotesOnlyFieldsThatNeedIt) {
    struct Case { const char* notes; const char* field; };
    // A comma, a quote, a line feed or a carriage return calls for quotes; blanks at the ends do
    // not, and an empty field stays bare.
    for (const Case& c : std::vector<Case>{
             {"plain words", "plain words"},
             {"  blanks around  ", "  blanks around  "},
             {"a,b", "\"a,b\""},
             {"say \"hi\"", "\"say \"\"hi\"\"\""},
             {"line\nbreak", "\"line\nbreak\""},
             {"carriage\rreturn", "\"carriage\rreturn\""},
             {"", ""},
         }) {
        // Stage 9 is not in the catalog, so description and priority stay empty and the notes are
        // the one field that changes between cases.
        ResultsMap results{{std::int64_t{9}, {result(text("9.1"), text("Passed"), text("t"), text(c.notes),
                                                     text("ts"))}}};
        EXPECT_EQ(render_csv_report(results, load_test_structure()),
                  "Stage ID,Test ID,Description,Priority,Status,Notes,Tester,Timestamp\r\n"
                  "9,9.1,,,Passed," + std::string(c.field) + ",t,ts\r\n");
    }
}

TEST(CsvReport, StagesInNumericOrderThenOthers) {
    ResultsMap results;
    // One result a stage, so the first CSV column lists the stages in the order printed.
    for (Value stage : {Value{std::int64_t{10}}, text("b"), Value{std::int64_t{2}}, Value{},
                        Value{2.0}, Value{1.5}, text("a"), Value{std::int64_t{5}}, Value{Blob{"a"}}})
        results.push_back({stage, {result(text("1"), text("Passed"))}});
    // Numbers come first by value: 2 and 2.0 tie and keep the order read, and 10 follows 5, which
    // a comparison as text would turn round. After them comes NULL, printed as an empty field,
    // then text and blobs by their content, where the text "a" and the blob "a" stand side by
    // side.
    EXPECT_EQ(csv_column(render_csv_report(results, load_test_structure()), 0),
              (std::vector<std::string>{"1.5", "2", "2.0", "5", "10", "", "a", "a", "b"}));
}

TEST(CsvReport, DescriptionsWholeAndLookupsOnlyForWholeStageNumbers) {
    // 4294967298 is 2^32 + 2: cut down to 32 bits it would become 2 and wrongly pick up the stage
    // 2 description. The double 2.0 equals 2 in the sort but gets no lookup. The description of
    // 2.4, which the text report's table shortens, must appear here in full.
    ResultsMap results{{std::int64_t{2}, {result(text("2.4"), text("Passed"), text("x"), {}, text("t")),
                                          result(text("2.99"), text("Passed"), text("x"), {}, text("t"))}},
                       {Value{2.0}, {result(text("2.4"), text("Passed"), text("x"), {}, text("t"))}},
                       {std::int64_t{4294967298}, {result(text("2.4"), text("Passed"), text("x"), {}, text("t"))}}};
    EXPECT_EQ(render_csv_report(results, load_test_structure()),
              crlf_lines({"Stage ID,Test ID,Description,Priority,Status,Notes,Tester,Timestamp",
                          "2,2.4,Test 2.4GHz connectivity with gateway private VAPs disabled,stage 3 blocker,Passed,,x,t",
                          "2,2.99,,,Passed,,x,t",
                          "2.0,2.4,,,Passed,,x,t",
                          "4294967298,2.4,,,Passed,,x,t"}));
}

}  // namespace
}  // namespace meshval
