// The readable report a lab hands to its customer. Every byte of the layout is
// fixed; it is handed to the writer in pieces that end between rows, so a large
// session's report never sits whole in memory.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "case_index.h"
#include "reports/layouts.h"
#include "report_output.h"

namespace meshval {

namespace {

// Column widths count code points, not bytes, so accented text still lines up.
constexpr std::size_t kTestIdWidth = 10;
constexpr std::size_t kDescriptionWidth = 50;
constexpr std::size_t kStatusWidth = 15;
constexpr std::size_t kTesterWidth = 20;
constexpr std::size_t kDescriptionLimit = 45;
// With the three dots added, a cut description is 42 + 3 = 45 code points, exactly the limit, and
// stays inside its 50-wide column.
constexpr std::size_t kDescriptionKept = 42;

std::string heavy_rule() { return std::string(80, '='); }
std::string stage_rule() { return std::string(80, '-'); }
std::string block_rule() { return "  " + std::string(95, '-'); }

// UTF-8 continuation bytes have 10 as their top two bits; any other byte starts a character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Counts the bytes that start a character, so a two-byte "é" adds one. Combining marks count
// separately, as they are code points of their own.
std::size_t code_points(std::string_view text) {
    std::size_t count = 0;
    for (char c : text) count += !is_continuation_byte(c);
    return count;
}

// The first `count` code points of `text`, cut before the lead byte of the next.
std::string_view first_code_points(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation_byte(text[i])) continue;
        // Tested only at a lead byte, once `count` characters have gone by, so all bytes of the
        // last kept character are included.
        if (seen == count) return text.substr(0, i);
        ++seen;
    }
    return text;
}

// A description of 45 code points is returned unchanged; one of 46 keeps its first 42 and gains
// the dots.
std::string shortened_description(std::string_view description) {
    if (code_points(description) <= kDescriptionLimit) return std::string(description);
    std::string cut(first_code_points(description, kDescriptionKept));
    cut += "...";
    return cut;
}

// Left-aligned in a field of `width` code points; a longer value stays whole
// and pushes the rest of the row right.
void append_field(std::string& out, std::string_view value, std::size_t width) {
    out += value;
    std::size_t used = code_points(value);
    // The comparison guards the unsigned subtraction, which would wrap for a value wider than its
    // field.
    if (used < width) out.append(width - used, ' ');
}

void append_line(std::string& out, std::string_view text) {
    out += text;
    out += '\n';
}

void append_line(std::string& out, std::string_view label, std::string_view value) {
    out += label;
    out += value;
    out += '\n';
}

// The single spaces between fields keep neighbours apart even when a value fills or overruns its
// column. If everything fits, a row is 2 + 10 + 1 + 50 + 1 + 15 + 1 + 20 = 100 code points,
// including the padding after the tester.
void append_row(std::string& out, std::string_view test_id, std::string_view description,
                std::string_view status, std::string_view tester) {
    out += "  ";
    append_field(out, test_id, kTestIdWidth);
    out += ' ';
    append_field(out, description, kDescriptionWidth);
    out += ' ';
    append_field(out, status, kStatusWidth);
    out += ' ';
    append_field(out, tester, kTesterWidth);
    out += '\n';
}

// Matches stored text exactly, case included; a NULL or a number equals no status word.
bool is_status(const Value& status, std::string_view word) {
    const std::string* text = std::get_if<std::string>(&status);
    return text && *text == word;
}

// A status outside the four words raises only the total, so the printed counts can add up to less
// than the total and the percentages to less than 100.
void count_status(StatusCounts& counts, const Value& status) {
    ++counts.total;
    if (is_status(status, "Passed")) ++counts.passed;
    else if (is_status(status, "Failed")) ++counts.failed;
    else if (is_status(status, "Blocked")) ++counts.blocked;
    else if (is_status(status, "Not Started")) ++counts.not_started;
}

StatusCounts count_stage(const StageEntry& stage) {
    StatusCounts counts;
    for (const TestEntry& test : stage.tests) count_status(counts, test.result.status);
    return counts;
}

std::string count_with_percentage(std::int64_t count, std::int64_t total) {
    return std::to_string(count) + " (" + format_percentage(count, total) + "%)";
}

// The indent lets stage summaries and the overall summary share these lines. Percentages are taken
// of counts.total.
void append_counts(std::string& out, const StatusCounts& counts, std::string_view indent) {
    auto line = [&](std::string_view label, std::int64_t count) {
        out += indent;
        append_line(out, label, count_with_percentage(count, counts.total));
    };
    line("Passed: ", counts.passed);
    line("Failed: ", counts.failed);
    line("Blocked: ", counts.blocked);
    line("Not Started: ", counts.not_started);
}

// "N/A" stands for a missing key only; a key that is present shows its value through display_text,
// even when that value is NULL.
std::string project_field(const ProjectInfo& project, const std::string& name) {
    auto it = project.find(name);
    return it == project.end() ? std::string("N/A") : display_text(it->second);
}

// The first results-map entry of each whole-numbered stage; other stage
// values have no section.
std::unordered_map<std::int64_t, const StageEntry*> index_results(const ResultsMap& results) {
    // The pointers refer into `results`, which must stay unchanged while the index is in use.
    // emplace leaves an existing key alone, which is how the first entry wins.
    std::unordered_map<std::int64_t, const StageEntry*> index;
    index.reserve(results.size());
    for (const StageEntry& stage : results) {
        if (const std::int64_t* number = std::get_if<std::int64_t>(&stage.stage_id))
            index.emplace(*number, &stage);
    }
    return index;
}

void append_header(std::string& out, const ProjectInfo& project, std::string_view generated) {
    append_line(out, heavy_rule());
    append_line(out, "MESH NETWORK VALIDATION TEST REPORT");
    append_line(out, heavy_rule());
    append_line(out, "");
    append_line(out, "Project: ", project_field(project, "project_name"));
    append_line(out, "Test Date: ", project_field(project, "test_date"));
    append_line(out, "Tester: ", project_field(project, "tester_name"));
    append_line(out, "Generated: ", generated);
    append_line(out, "");
}

// Splits at each newline so that every line gets the indent: "a\nb" prints two indented lines.
// Empty lines are kept, and a trailing newline yields a last line of four spaces.
void append_details(std::string& out, std::string_view details) {
    append_line(out, "  Details:");
    std::size_t start = 0;
    while (true) {
        std::size_t end = details.find('\n', start);
        out += "    ";
        append_line(out, details.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}

// Details and notes appear only when they have text, whereas the other labels are printed
// regardless, with an empty priority when the catalog has no such case.
void append_detail_block(std::string& out, const TestEntry& test, const TestCase* test_case) {
    const Result& result = test.result;
    append_line(out, "  Test ID: ", display_text(test.test_id));
    append_line(out, "  Status: ", display_text(result.status));
    append_line(out, "  Priority: ", test_case ? std::string_view(test_case->priority) : "");
    if (test_case && !test_case->details.empty()) append_details(out, test_case->details);
    if (!is_null(result.notes)) {
        std::string notes = display_text(result.notes);
        if (!notes.empty()) append_line(out, "  Notes: ", notes);
    }
    append_line(out, "  Tester: ", display_text(result.tester));
    append_line(out, "  Timestamp: ", display_text(result.timestamp));
    append_line(out, block_rule());
    append_line(out, "");
}

void append_stage_results(ReportOutput& output, const StageEntry& stage, const CaseIndex& cases) {
    // This reference stays valid across row_done, which clears the same string object rather than
    // replacing it. Text written earlier may already be gone from it, so code here may only
    // append.
    std::string& out = output.text;
    StatusCounts counts = count_stage(stage);
    append_line(out, "Summary:");
    append_line(out, "  Total Tests: ", std::to_string(counts.total));
    append_counts(out, counts, "  ");
    append_line(out, "");
    append_line(out, "Stage Status: ", roll_up(counts));
    append_line(out, "");

    std::vector<const TestEntry*> tests = ordered_tests(stage);
    // Runs parallel to `tests`: matches[i] belongs to tests[i], or is null. The table and the
    // detail blocks both use it, so each id is looked up once. Reordering one vector without the
    // other would pair results with the wrong cases.
    std::vector<const TestCase*> matches;
    matches.reserve(tests.size());
    for (const TestEntry* test : tests) matches.push_back(find_case(cases, test->test_id));

    append_line(out, "Detailed Test Results:");
    append_row(out, "Test ID", "Description", "Status", "Tester");
    append_line(out, block_rule());
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const TestEntry& test = *tests[i];
        std::string description = matches[i] ? shortened_description(matches[i]->description) : "";
        append_row(out, display_text(test.test_id), description, display_text(test.result.status),
                   display_text(test.result.tester));
        output.row_done();
    }
    append_line(out, "");
    append_line(out, "  Detailed Test Descriptions:");
    append_line(out, block_rule());
    for (std::size_t i = 0; i < tests.size(); ++i) {
        append_detail_block(out, *tests[i], matches[i]);
        output.row_done();
    }
}

// Each catalog stage gets its heading even without results; a null `results` leaves just the
// heading and blank lines.
void append_stage_section(ReportOutput& output, const Stage& stage, const StageEntry* results,
                          const Catalog& catalog) {
    std::string& out = output.text;
    append_line(out, stage_rule());
    append_line(out, "STAGE " + std::to_string(stage.id) + ": ", stage.name);
    append_line(out, stage_rule());
    append_line(out, "");
    // An entry without tests would print 0 of 0 lines; it reads as no results.
    if (results && !results->tests.empty())
        append_stage_results(output, *results, index_stage(catalog, stage.id));
    append_line(out, "");
    append_line(out, "");
}

// Counts straight from the results map rather than adding up the printed sections, so entries
// without a section, such as those of a stage the catalog lacks, are included here.
void append_overall(std::string& out, const ResultsMap& results) {
    StatusCounts counts;
    for (const StageEntry& stage : results)
        for (const TestEntry& test : stage.tests) count_status(counts, test.result.status);

    append_line(out, heavy_rule());
    append_line(out, "OVERALL SUMMARY");
    append_line(out, heavy_rule());
    append_line(out, "");
    append_line(out, "Total Tests: ", std::to_string(counts.total));
    // With no tests the count lines are left out, and roll_up below answers "Not Started".
    if (counts.total > 0) {
        append_counts(out, counts, "");
        append_line(out, "");
    }
    append_line(out, "Overall Status: ", roll_up(counts));
    append_line(out, "");
    append_line(out, heavy_rule());
    append_line(out, "END OF REPORT");
    append_line(out, heavy_rule());
}

// Rough size of the report, so the string grows only a few times.
std::size_t estimated_size(const ResultsMap& results) {
    std::size_t tests = 0;
    for (const StageEntry& stage : results) tests += stage.tests.size();
    // Allows 4096 bytes for the fixed parts and 700 per test, which appears both as a table row
    // and as a detail block; 3 tests give 6196.
    return 4096 + tests * 700;
}

}  // namespace

std::string format_percentage(std::int64_t count, std::int64_t total) {
    // Avoids dividing zero by zero, which would print a NaN instead of a number.
    if (total == 0) return "0.0";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.1f",
                  static_cast<double>(count) / static_cast<double>(total) * 100.0);
    return buffer;
}

// The order of the checks is the precedence: one failure outweighs any number of blocked tests,
// and a blocked test outweighs unstarted ones. For 5 tests with 1 failed and 2 blocked the answer
// is "Failed". "Not Started" is kept for a total of zero, so any unstarted test among the results
// gives at best "In Progress".
std::string roll_up(const StatusCounts& counts) {
    if (counts.total == 0) return "Not Started";
    if (counts.failed > 0) return "Failed";
    if (counts.blocked > 0) return "Blocked";
    if (counts.not_started > 0) return "In Progress";
    return "Passed";
}

namespace {

void make_text_report(ReportOutput& output, const ProjectInfo& project, const ResultsMap& results,
                      const Catalog& catalog, std::string_view generated) {
    append_header(output.text, project, generated);
    auto stages_with_results = index_results(results);
    // The catalog decides which sections appear and in what order; the order of the results map
    // has no effect on them.
    for (const Stage& stage : catalog.stages) {
        auto it = stages_with_results.find(stage.id);
        append_stage_section(output, stage, it == stages_with_results.end() ? nullptr : it->second,
                             catalog);
    }
    append_overall(output.text, results);
    // Hands on whatever is left since the last full piece, so it must come after the overall
    // summary.
    output.finish();
}

}  // namespace

void write_text_report(const ProjectInfo& project, const ResultsMap& results, const Catalog& catalog,
                       std::string_view generated, const ReportWriter& write) {
    // ReportOutput keeps a reference to `write`, which lives in the caller for the whole call.
    ReportOutput output(write, estimated_size(results));
    make_text_report(output, project, results, catalog, generated);
}

}  // namespace meshval
