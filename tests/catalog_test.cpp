/*
 * Checks the campaign's test catalog against expectations written out here, then checks that its
 * JSON form carries the same content. The suites read the shared table returned by
 * load_test_structure, except one that builds a small catalog of its own to test the lookup.
 * Lookups go through find_test_case, while whole-catalog checks walk the pointers gathered by
 * all_cases_in_order. Details texts are split into lines, each line is given a one-letter form,
 * and the letters are condensed into a summary that can be compared between cases. These helpers
 * hand out pointers and views, so the catalog or text behind them must outlive their results.
 */
#include "api/handlers.h"
#include "catalog/catalog.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace meshval {
namespace {

// The test case of `stage` whose id equals `test_id` character for character,
// or nullptr when the stage or the id is unknown.
const TestCase* find_test_case(const Catalog& catalog, int stage, std::string_view test_id) {
    auto stage_cases = catalog.test_cases.find(stage);
    if (stage_cases == catalog.test_cases.end()) return nullptr;
    const std::vector<TestCase>& cases = stage_cases->second;
    auto match = std::find_if(cases.begin(), cases.end(),
                              [&](const TestCase& test) { return test.id == test_id; });
    // The pointer refers to the element inside the catalog's own vector, so it stays valid only
    // while that vector exists and is not changed.
    return match == cases.end() ? nullptr : &*match;
}

constexpr std::string_view bullet = "\xE2\x80\xA2";  // U+2022 in UTF-8

// The ids of each stage in catalog order, as the campaign's summary gives
// them: runs of running numbers, with 1.8 split into five checks.
std::map<int, std::vector<std::string>> expected_ids() {
    // Both ends are included, and the infix goes between the stage and the number: run(1, 1, 5,
    // "8.") gives "1.8.1" to "1.8.5".
    auto run = [](int stage, int from, int to, std::string infix = "") {
        std::vector<std::string> ids;
        for (int n = from; n <= to; ++n) ids.push_back(std::to_string(stage) + "." + infix + std::to_string(n));
        return ids;
    };
    std::map<int, std::vector<std::string>> ids;
    // The three runs are appended in catalog order, 8 + 5 + 10 = 23 ids. The plain id "1.8" is
    // left out because its five checks take its place.
    for (const auto& part : {run(1, 0, 7), run(1, 1, 5, "8."), run(1, 9, 18)})
        ids[1].insert(ids[1].end(), part.begin(), part.end());
    // Numbering starts at 0 here, so each of these stages has 14 ids, whereas stage 5 starts at 1
    // and has 7.
    for (int stage : {2, 3, 4}) ids[stage] = run(stage, 0, 13);
    ids[5] = run(5, 1, 7);
    return ids;
}

// Flattens the stages into one list of pointers, keeping the order within each stage. The cases
// are not copied, so the catalog passed in must outlive the list.
std::vector<const TestCase*> all_cases_in_order(const Catalog& catalog) {
    std::vector<const TestCase*> cases;
    for (const auto& [stage, list] : catalog.test_cases) {
        for (const TestCase& test : list) cases.push_back(&test);
    }
    return cases;
}

// Returns views into the given text, not copies. The piece after the last newline is always added,
// so "a\n" gives "a" and an empty line, and an empty text gives one empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    for (;;) {
        auto end = text.find('\n');
        // On the last line `end` is npos, and substr then takes everything that remains.
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return lines;
        text.remove_prefix(end + 1);
    }
}

// The marker a line opens with; the text after it is returned through `rest`.
// 'T' is unmarked text: a heading or a plain line depending on its neighbours.
char marker_of(std::string_view line, std::string_view& rest) {
    // The sub-item marker is the bullet marker indented by exactly two blanks. Any other indent
    // matches neither marker and falls through to 'T', where the leading blank is reported by
    // form_summary.
    const std::string sub_item = "  " + std::string(bullet) + " ";
    const std::string bullet_item = std::string(bullet) + " ";
    if (line.starts_with(sub_item)) {
        rest = line.substr(sub_item.size());
        return 'S';
    }
    if (line.starts_with(bullet_item)) {
        rest = line.substr(bullet_item.size());
        return 'B';
    }
    std::size_t digits = 0;
    while (digits < line.size() && std::isdigit(static_cast<unsigned char>(line[digits]))) ++digits;
    // The point must be followed by a blank, so "12. Reboot" is a step with the rest "Reboot",
    // while a line opening with an id such as "2.4" stays unmarked.
    if (digits > 0 && line.substr(digits).starts_with(". ")) {
        rest = line.substr(digits + 2);
        return 'N';
    }
    rest = line;
    return 'T';
}

// Summarises details as runs of line forms ("H1,N3,B1") and reports any line
// that breaks the layout testers rely on into `faults`.
std::string form_summary(const std::string& details, std::vector<std::string>& faults) {
    // The lines are views into `details`, which the caller keeps alive for the whole call.
    const std::vector<std::string_view> lines = split_lines(details);
    std::string forms;
    std::vector<int> step_numbers;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view rest;
        char form = marker_of(lines[i], rest);
        if (form == 'T') {
            std::string_view next_rest;
            // A lone unmarked line is a plain paragraph, 'P'. In a longer text an unmarked line is
            // accepted only directly above a numbered step, where it becomes the heading 'H';
            // otherwise it keeps 'T' and is reported.
            if (lines.size() == 1) {
                form = 'P';
            } else if (i + 1 < lines.size() && marker_of(lines[i + 1], next_rest) == 'N') {
                form = 'H';
            } else {
                faults.push_back("unmarked line that heads no steps: " + std::string(lines[i]));
            }
        }
        // `forms` does not yet hold the current line, so its last letter is the form of the line
        // above. A sub-item may follow a bullet item or another sub-item, but not a heading or a
        // step.
        if (form == 'S' && (forms.empty() || (forms.back() != 'B' && forms.back() != 'S'))) {
            faults.push_back("sub-item without a bullet item above it: " + std::string(lines[i]));
        }
        if (form == 'N') {
            // stoi stops at the first character that is not a digit, so "3. iw dev" yields 3.
            // marker_of has already made sure that the line starts with a digit.
            step_numbers.push_back(std::stoi(std::string(lines[i])));
        }
        // This catches a marker with nothing behind it and a second blank after the marker. An
        // unmarked line has itself as `rest`, so empty and indented lines are caught too.
        if (rest.empty() || rest.front() == ' ') {
            faults.push_back("line without text after its marker: '" + std::string(lines[i]) + "'");
        }
        // One letter is added for every line, faulty or not, so the summary still covers the whole
        // text.
        forms += form;
    }
    // The count runs through the whole text and does not restart at a second heading: steps 1, 2,
    // 1 are reported because the third should be 3.
    for (std::size_t i = 0; i < step_numbers.size(); ++i) {
        if (step_numbers[i] != static_cast<int>(i) + 1) faults.push_back("steps not numbered 1, 2, 3...");
    }

    std::string summary;
    // Condenses equal neighbours. For "HNNNB" the runs start at 0, 1 and 4 and end at 1, 4 and 5,
    // which gives "H1,N3,B1"; the last run finds no differing letter and so ends at the size.
    for (std::size_t run_start = 0; run_start < forms.size();) {
        std::size_t run_end = forms.find_first_not_of(forms[run_start], run_start);
        if (run_end == std::string::npos) run_end = forms.size();
        if (!summary.empty()) summary += ',';
        summary += forms[run_start];
        summary += std::to_string(run_end - run_start);
        run_start = run_end;
    }
    return summary;
}

std::string lowercase(std::string text) {
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF, and the bytes of a bullet are negative where char is signed.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool is_ascii(std::string_view text) {
    // Compared as unsigned, since a signed char above 0x7F would be negative and pass the test.
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string without_bullets(std::string text) {
    // The search resumes at the same position, because erasing moves the following text there. Two
    // adjacent bullets are therefore both removed.
    for (auto at = text.find(bullet); at != std::string::npos; at = text.find(bullet, at)) {
        text.erase(at, bullet.size());
    }
    return text;
}

TEST(Catalog, StagesAreTheFiveCampaignStagesInOrder) {
    const Catalog& catalog = load_test_structure();
    const std::vector<std::pair<int, std::string>> expected = {
        {1, "Stage 1 - Gateway + Colocated Agent"},
        {2, "Stage 2 - Onboard Remote Agent 1"},
        {3, "Stage 3 - Onboard Remote Agent 2 to Remote Agent 1 (Daisy Chain)"},
        {4, "Stage 4 - Onboard Remote Agent 3 to Gateway (Star)"},
        {5, "Stage 5 - Code Tagging and Build"},
    };
    // A wrong count must end the test here, because the loop indexes the catalog's stages by the
    // size of the expected list.
    ASSERT_EQ(catalog.stages.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(catalog.stages[i].id, expected[i].first);
        EXPECT_EQ(catalog.stages[i].name, expected[i].second);
    }
}

TEST(Catalog, TestCasesFollowCatalogOrderInTheirStages) {
    const Catalog& catalog = load_test_structure();
    std::vector<int> stage_keys;
    std::vector<std::size_t> stage_sizes;
    for (const auto& [stage, list] : catalog.test_cases) {
        stage_keys.push_back(stage);
        stage_sizes.push_back(list.size());
    }
    EXPECT_EQ(stage_keys, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_EQ(stage_sizes, (std::vector<std::size_t>{23, 14, 14, 14, 7}));

    // The stage sizes add up to 23 + 3 * 14 + 7 = 72, which is also what the flattened list must
    // hold.
    ASSERT_EQ(all_cases_in_order(catalog).size(), 72u);
    for (const auto& [stage, ids] : expected_ids()) {
        std::vector<std::string> listed;
        for (const TestCase& test : catalog.test_cases.at(stage)) listed.push_back(test.id);
        // Comparing whole lists checks the order as well as the ids, so a missing, extra, repeated
        // or swapped case fails.
        EXPECT_EQ(listed, ids) << "stage " << stage;
    }
    // Descriptions are not unique: only the stage and the id name a case.
    for (const auto& [stage, id] : std::vector<std::pair<int, std::string>>{{1, "1.2"}, {2, "2.1"}, {3, "3.1"}, {4, "4.1"}})
        EXPECT_EQ(find_test_case(catalog, stage, id)->description, "Make sure vantril is up and running") << id;
    for (const auto& [stage, id] : std::vector<std::pair<int, std::string>>{{2, "2.7"}, {3, "3.7"}, {4, "4.7"}})
        EXPECT_EQ(find_test_case(catalog, stage, id)->description, "Idle device connectivity check") << id;
}

TEST(Catalog, PriorityNamesTheStageEachCaseBlocks) {
    const Catalog& catalog = load_test_structure();
    const std::map<int, std::string> priority_of_stage = {
        {1, "stage 2 blocker"}, {2, "stage 3 blocker"}, {3, "stage 4 blocker"},
        {4, "stage 5 blocker"}, {5, "Required"},
    };
    // These two belong to stage 1 but are exempt from its "stage 2 blocker" priority.
    const std::set<std::string> future_work = {"1.17", "1.18"};
    for (const auto& [stage, list] : catalog.test_cases) {
        for (const TestCase& test : list) {
            const std::string expected = future_work.contains(test.id) ? "Future" : priority_of_stage.at(stage);
            EXPECT_EQ(test.priority, expected) << test.id;
        }
    }
}

TEST(Catalog, FixedDetailsTextsAreExact) {
    const Catalog& catalog = load_test_structure();
    // A std::string is needed because a string_view cannot be joined to a literal with +.
    const std::string b(bullet);
    const std::vector<std::tuple<int, std::string, std::string>> fixed = {
        {1, "1.15", b + " Reboot the device\n" + b + " Try test case 14\n" + b + " No issues should be observed"},
        {1, "1.17", "Perform a factory reset on the device"},
        {2, "2.4",
         b + " Disable all private VAP's in gateway side & disable 5Ghz and 6Ghz radio in agent 1 device\n" +
             b + " Connect Mobile phone to private ssid's (Try with 2Ghz)\n" +
             "  " + b + " Connection should be successful\n" +
             "  " + b + " Internet browsing should work\n" +
             "  " + b + " No crash of agent/Vantril should happen\n" +
             "  " + b + " No kernel panic"},
        {2, "2.7",
         "Leave the device idle for 5 mins & check Agent 1 connectivity with gateway. "
         "There should not be any disconnection over BH"},
        {2, "2.9", "Repeat test cases 2.4, 2.5, 2.6"},
        {3, "3.2",
         "Validate: \n"
         "1. iw dev wifi0.1 info in Agent 2\n"
         "2. iw dev wifi0.1.sta1 info in Agent 1\n"
         "3. iw dev wifi0.1.sta1 station dump in Agent 1\n" +
             b + " Agent 2 device should communicate with Agent 1 all the time"},
        {5, "5.1", "Perform code tagging for the validated build"},
        {5, "5.2", "Create Banana pi Base build"},
    };
    for (const auto& [stage, id, details] : fixed) {
        const TestCase* test = find_test_case(catalog, stage, id);
        // A missing id ends the whole test, since the next line reads through the pointer.
        ASSERT_NE(test, nullptr) << id;
        EXPECT_EQ(test->details, details) << id;
    }
    // Only the daisy-chain heading carries a blank after the colon.
    EXPECT_TRUE(find_test_case(catalog, 2, "2.2")->details.starts_with("Validate:\n"));
    // With a blank after the colon the newline would come one place later and this prefix would
    // not match.
    EXPECT_TRUE(find_test_case(catalog, 4, "4.2")->details.starts_with("Validate:\n"));
}

TEST(Catalog, DetailsUseTheLineForms) {
    const Catalog& catalog = load_test_structure();
    for (const TestCase* test : all_cases_in_order(catalog)) {
        // A fresh list for each case lets every fault be reported under the id it belongs to. The
        // summary itself is not needed in this loop.
        std::vector<std::string> faults;
        form_summary(test->details, faults);
        for (const std::string& fault : faults) ADD_FAILURE() << test->id << ": " << fault;
    }
    // The layouts the campaign quotes: a heading over numbered steps, and sub-items.
    const std::vector<std::tuple<int, std::string, std::string>> quoted = {
        {2, "2.2", "H1,N3,B1"}, {3, "3.2", "H1,N3,B1"}, {4, "4.2", "H1,N3,B1"}, {2, "2.4", "B2,S4"},
        {1, "1.15", "B3"},      {1, "1.17", "P1"},      {5, "5.1", "P1"},
    };
    for (const auto& [stage, id, forms] : quoted) {
        // Faults are collected but not looked at, because the loop above has already reported
        // those of every case.
        std::vector<std::string> faults;
        EXPECT_EQ(form_summary(find_test_case(catalog, stage, id)->details, faults), forms) << id;
    }
}

TEST(Catalog, FieldsAreNonEmptyCleanText) {
    const Catalog& catalog = load_test_structure();
    for (const Stage& stage : catalog.stages) EXPECT_TRUE(is_ascii(stage.name)) << stage.id;
    for (const TestCase* test : all_cases_in_order(catalog)) {
        // Adds the id to any failure below, as the checks themselves do not name the case.
        SCOPED_TRACE(test->id);
        EXPECT_FALSE(test->id.empty());
        EXPECT_FALSE(test->description.empty());
        EXPECT_FALSE(test->details.empty());
        EXPECT_FALSE(test->priority.empty());
        EXPECT_TRUE(is_ascii(test->id + test->description + test->priority));
        // The bullet is the one character beyond ASCII that details may use, so it is taken out
        // before the check. Typographic quotes or dashes would fail.
        EXPECT_TRUE(is_ascii(without_bullets(test->details))) << test->details;
        // split_lines cuts at '\n' alone, so a carriage return would remain as part of a line's
        // text.
        EXPECT_EQ(test->details.find('\r'), std::string::npos);
        EXPECT_EQ(test->details.find("\n\n"), std::string::npos);
        EXPECT_FALSE(test->details.starts_with('\n'));
        EXPECT_FALSE(test->details.ends_with('\n'));
    }
}

TEST(Catalog, StarStageMirrorsFirstAgentStageForAgentThree) {
    const Catalog& catalog = load_test_structure();
    const auto& first_agent = catalog.test_cases.at(2);
    const auto& star = catalog.test_cases.at(4);
    // The loop pairs rows of the two stages by position, so unequal sizes must stop the test
    // first.
    ASSERT_EQ(first_agent.size(), star.size());
    for (std::size_t row = 0; row < star.size(); ++row) {
        SCOPED_TRACE(star[row].id);
        // Swaps the leading stage digit: "2.10" loses its "2" and gains a "4", giving "4.10".
        EXPECT_EQ(star[row].id, first_agent[row].id.substr(1).insert(0, 1, '4'));
        EXPECT_EQ(star[row].description, first_agent[row].description);
        std::vector<std::string> ignored;
        // Only the layout has to agree, not the wording. Faults go to `ignored` because
        // DetailsUseTheLineForms reports them.
        EXPECT_EQ(form_summary(star[row].details, ignored), form_summary(first_agent[row].details, ignored));
        // Where stage 2 tells the tester what to do with the new agent, stage 4
        // must say it of agent 3, the one it onboards, unless its description
        // names another agent.
        bool names_an_agent = lowercase(star[row].description).find("agent ") != std::string::npos;
        if (!names_an_agent && lowercase(first_agent[row].details).find("agent 1") != std::string::npos) {
            EXPECT_NE(lowercase(star[row].details).find("agent 3"), std::string::npos) << star[row].details;
        }
        // The texts must still differ in every row, so a stage 2 text copied unchanged into stage
        // 4 fails.
        EXPECT_NE(star[row].details, first_agent[row].details);
    }
}

TEST(Catalog, DetailsSpeakOfTheAgentsTheirDescriptionNames) {
    // Matches a single digit, and in lower case only, which is why both texts are lowered before
    // the search.
    const std::regex agent(R"(agent \d)");
    for (const TestCase* test : all_cases_in_order(load_test_structure())) {
        SCOPED_TRACE(test->id);
        // The iterator below refers to the characters of `description`, so the lowered text needs
        // a name that lives through the loop; a temporary would leave it dangling.
        std::string description = lowercase(test->description), details = lowercase(test->details);
        for (std::sregex_iterator it(description.begin(), description.end(), agent), end; it != end; ++it)
            EXPECT_NE(details.find(it->str()), std::string::npos) << test->details;
    }
    // In the star, rebooting agent 1 must still be checked on agent 3, the agent the stage adds.
    const TestCase* reboot = find_test_case(load_test_structure(), 4, "4.8");
    ASSERT_TRUE(reboot);
    EXPECT_NE(lowercase(reboot->details).find("agent 3"), std::string::npos);
}

TEST(Catalog, LongDescriptionsAreTheKnownOnes) {
    const Catalog& catalog = load_test_structure();
    const std::set<std::string> expected_long = {
        "1.5", "1.12", "1.14", "2.3", "2.4", "2.5", "2.6", "2.10", "2.11", "3.3", "3.4",
        "3.5", "3.6", "3.10", "3.11", "3.13", "4.3", "4.4", "4.5", "4.6", "4.10", "4.11",
    };
    std::set<std::string> long_ones;
    std::size_t longest = 0;
    std::string longest_id;
    for (const TestCase* test : all_cases_in_order(catalog)) {
        // The limit is strict: a description of exactly 45 bytes is not long, which the checks on
        // 2.13 and 4.13 below pin down.
        if (test->description.size() > 45) long_ones.insert(test->id);
        // Only a strictly longer text replaces the current one, so on a tie the earlier case would
        // keep the place.
        if (test->description.size() > longest) {
            longest = test->description.size();
            longest_id = test->id;
        }
    }
    EXPECT_EQ(long_ones, expected_long);
    EXPECT_EQ(find_test_case(catalog, 2, "2.13")->description.size(), 45u);
    EXPECT_EQ(find_test_case(catalog, 4, "4.13")->description.size(), 45u);
    EXPECT_EQ(longest_id, "1.14");
    EXPECT_EQ(longest, 60u);
}

TEST(Catalog, LoadReturnsOneSharedTable) {
    // Equal addresses show that both calls return the same object, so pointers taken from one
    // call's result also point into the other's.
    EXPECT_EQ(&load_test_structure(), &load_test_structure());
}

// Covers near misses: "1.1" must not be confused with "1.10", blanks and leading zeros count as
// differences, "1.8" exists only as its five parts, and an id is not found under another stage.
TEST(FindTestCase, MatchesTheIdExactlyWithinTheStage) {
    const Catalog& catalog = load_test_structure();
    struct Lookup {
        int stage;
        std::string_view id;
        bool found;
    };
    const std::vector<Lookup> lookups = {
        {1, "1.10", true},  {1, "1.1", true},    {1, "1.8.3", true}, {5, "5.7", true},
        {1, "1.8", false},  {1, "1.10 ", false}, {1, "01.1", false}, {1, " 1.1", false},
        {1, "", false},     {2, "1.5", false},   {5, "5.0", false},  {0, "1.1", false},
        {6, "1.1", false},  {-1, "1.1", false},
    };
    for (const Lookup& lookup : lookups) {
        const TestCase* test = find_test_case(catalog, lookup.stage, lookup.id);
        if (!lookup.found) {
            EXPECT_EQ(test, nullptr) << lookup.stage << " '" << lookup.id << "'";
            continue;
        }
        ASSERT_NE(test, nullptr) << lookup.stage << " '" << lookup.id << "'";
        EXPECT_EQ(test->id, lookup.id);
        // The result points into the shared table, not at a copy.
        const auto& list = catalog.test_cases.at(lookup.stage);
        // An address within the vector's storage proves that the case was not copied; equal ids
        // alone would not.
        EXPECT_TRUE(test >= list.data() && test < list.data() + list.size());
    }
}

TEST(FindTestCase, SearchesTheCatalogItIsGiven) {
    Catalog catalog;
    catalog.stages = {{7, "Stage 7"}, {8, "Stage 8"}};
    // The id "1.1" also exists in the shared table, under stage 1. Finding "own case" here, and
    // nothing under stage 1, shows that the lookup uses only its argument.
    catalog.test_cases[7] = {{"1.1", "own case", "Own details", "Required"}};
    const TestCase* test = find_test_case(catalog, 7, "1.1");
    ASSERT_NE(test, nullptr);
    EXPECT_EQ(test->description, "own case");
    EXPECT_EQ(find_test_case(catalog, 1, "1.1"), nullptr);
    // A stage listed without test cases has nothing to find.
    EXPECT_EQ(find_test_case(catalog, 8, "1.1"), nullptr);
    // The failed lookup must not have created an empty entry for stage 8.
    EXPECT_EQ(catalog.test_cases.count(8), 0u);
}

TEST(TestStructureJson, CarriesTheWholeCatalog) {
    const Catalog& catalog = load_test_structure();
    const nlohmann::json body = get_test_structure();
    ASSERT_TRUE(body.is_object());
    // Together with the two members read below, the size rules out anything else at the top level.
    EXPECT_EQ(body.size(), 2u);
    EXPECT_FALSE(body.contains("success"));

    const nlohmann::json& stages = body.at("stages");
    ASSERT_TRUE(stages.is_array());
    ASSERT_EQ(stages.size(), catalog.stages.size());
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const nlohmann::json& stage = stages[i];
        EXPECT_EQ(stage.size(), 2u);
        // The type is asserted before the value is read, because get<int> would also accept a
        // floating-point number.
        ASSERT_TRUE(stage.at("id").is_number_integer());
        EXPECT_EQ(stage.at("id").get<int>(), catalog.stages[i].id);
        ASSERT_TRUE(stage.at("name").is_string());
        EXPECT_EQ(stage.at("name").get<std::string>(), catalog.stages[i].name);
    }

    const nlohmann::json& test_cases = body.at("test_cases");
    ASSERT_TRUE(test_cases.is_object());
    std::vector<std::string> members;
    // A nlohmann::json object iterates its keys in text order, which for the single digits 1 to 5
    // is also numeric order.
    for (const auto& [key, value] : test_cases.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    for (const auto& [stage, list] : catalog.test_cases) {
        // JSON object keys are strings, so the stage number is converted for the lookup.
        const nlohmann::json& cases = test_cases.at(std::to_string(stage));
        ASSERT_TRUE(cases.is_array());
        ASSERT_EQ(cases.size(), list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            SCOPED_TRACE(list[i].id);
            const nlohmann::json& test = cases[i];
            ASSERT_TRUE(test.is_object());
            // Four members in all, and the four names checked next, leave no room for an extra
            // one.
            EXPECT_EQ(test.size(), 4u);
            for (const char* member : {"id", "description", "details", "priority"}) {
                ASSERT_TRUE(test.contains(member) && test.at(member).is_string()) << member;
            }
            EXPECT_EQ(test.at("id").get<std::string>(), list[i].id);
            EXPECT_EQ(test.at("description").get<std::string>(), list[i].description);
            EXPECT_EQ(test.at("details").get<std::string>(), list[i].details);
            EXPECT_EQ(test.at("priority").get<std::string>(), list[i].priority);
        }
    }
    // The bullet reaches clients as UTF-8, not as an escape sequence.
    EXPECT_NE(body.dump().find(bullet), std::string::npos);
}

}  // namespace
}  // namespace meshval
