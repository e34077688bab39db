// One record per result for spreadsheets: no summaries, no details, and NULL
// as an empty field rather than "None".
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "case_index.h"
#include "reports/layouts.h"
#include "report_output.h"

namespace meshval {

namespace {

bool needs_quotes(std::string_view field) {
    return field.find_first_of(",\"\r\n") != std::string_view::npos;
}

// Quotes a field only when a separator, quote or line break would split it or be misread, and
// doubles inner quotes: say "hi" becomes "say ""hi""".
void append_field(std::string& out, std::string_view field) {
    if (!needs_quotes(field)) {
        out += field;
        return;
    }
    out += '"';
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
}

std::string field_text(const Value& value) {
    return is_null(value) ? std::string() : display_text(value);
}

bool is_numeric(const Value& v) {
    return std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
}

// -1, 0 or 1 for an integer against a real, exactly (no rounding of large
// integers to double). A NaN real sorts after every number.
int compare_integer_real(std::int64_t integer, double real) {
    if (std::isnan(real)) return -1;
    // 2^63 has an exact double while the largest int64 does not, so the bound is tested with >=.
    // Together the two checks keep the cast below in range; casting a larger real would be
    // undefined. -2^63 itself fits and passes.
    constexpr double two_pow_63 = 9223372036854775808.0;
    if (real >= two_pow_63) return -1;
    if (real < -two_pow_63) return 1;
    // Truncation goes toward zero, so the sign of the fraction settles equal whole parts: 5
    // against 5.5 leaves 0.5 and gives -1, while -5 against -5.5 leaves -0.5 and gives 1.
    double whole = std::trunc(real);
    auto whole_integer = static_cast<std::int64_t>(whole);
    if (integer != whole_integer) return integer < whole_integer ? -1 : 1;
    double fraction = real - whole;
    return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

int compare_reals(double a, double b) {
    // Two NaNs compare equal and a single one goes last. Plain < would make NaN equal to every
    // number, which breaks the strict weak ordering that the sort relies on.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) - std::isnan(b);
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compare_numbers(const Value& a, const Value& b) {
    const std::int64_t* ia = std::get_if<std::int64_t>(&a);
    const std::int64_t* ib = std::get_if<std::int64_t>(&b);
    if (ia && ib) return *ia < *ib ? -1 : (*ia > *ib ? 1 : 0);
    if (ia) return compare_integer_real(*ia, std::get<double>(b));
    // The operands are swapped here, so the result is negated.
    if (ib) return -compare_integer_real(*ib, std::get<double>(a));
    return compare_reals(std::get<double>(a), std::get<double>(b));
}

// Numbers first, by value; then NULL; then text and blobs by their bytes.
// Equal places keep the order of the results map (stable sort).
bool stage_less(const Value& a, const Value& b) {
    bool numeric_a = is_numeric(a), numeric_b = is_numeric(b);
    if (numeric_a != numeric_b) return numeric_a;
    if (numeric_a) return compare_numbers(a, b) < 0;
    bool null_a = is_null(a), null_b = is_null(b);
    if (null_a != null_b) return null_a;
    if (null_a) return false;
    return display_text(a) < display_text(b);
}

// The field order must match the header line in make_csv_report. A null test_case leaves
// description and priority empty but keeps their commas, so the columns stay aligned.
void append_record(std::string& out, std::string_view stage, const TestEntry& test,
                   const TestCase* test_case) {
    const Result& result = test.result;
    append_field(out, stage);
    out += ',';
    append_field(out, field_text(test.test_id));
    out += ',';
    append_field(out, test_case ? std::string_view(test_case->description) : "");
    out += ',';
    append_field(out, test_case ? std::string_view(test_case->priority) : "");
    out += ',';
    append_field(out, field_text(result.status));
    out += ',';
    append_field(out, field_text(result.notes));
    out += ',';
    append_field(out, field_text(result.tester));
    out += ',';
    append_field(out, field_text(result.timestamp));
    out += "\r\n";
}

}  // namespace

namespace {

void make_csv_report(ReportOutput& output, const ResultsMap& results, const Catalog& catalog) {
    output.text += "Stage ID,Test ID,Description,Priority,Status,Notes,Tester,Timestamp\r\n";

    // Sorts positions rather than entries, since the results are const and copying whole stages
    // would be costly.
    std::vector<std::size_t> stage_order(results.size());
    std::iota(stage_order.begin(), stage_order.end(), std::size_t{0});
    std::stable_sort(stage_order.begin(), stage_order.end(), [&](std::size_t x, std::size_t y) {
        return stage_less(results[x].stage_id, results[y].stage_id);
    });

    for (std::size_t place : stage_order) {
        const StageEntry& stage = results[place];
        std::string stage_text = field_text(stage.stage_id);
        // Built once per stage entry and used for all its tests.
        CaseIndex cases = index_stage(catalog, stage.stage_id);
        for (const TestEntry* test : ordered_tests(stage)) {
            append_record(output.text, stage_text, *test, find_case(cases, test->test_id));
            // Reported after the record's CRLF, so a piece handed on here ends with a complete
            // record.
            output.row_done();
        }
    }
    // Sends the remainder that never reached a full piece; without it a small report would write
    // nothing.
    output.finish();
}

// Rough size of the report, so the string grows only a few times.
std::size_t estimated_size(const ResultsMap& results) {
    std::size_t test_count = 0;
    for (const StageEntry& stage : results) test_count += stage.tests.size();
    // Allows 128 bytes for the header and 200 per record, so 10 tests give 2128. A low guess only
    // costs a reallocation, and ReportOutput caps a high one.
    return 128 + test_count * 200;
}

}  // namespace

void write_csv_report(const ResultsMap& results, const Catalog& catalog, const ReportWriter& write) {
    ReportOutput output(write, estimated_size(results));
    make_csv_report(output, results, catalog);
}

}  // namespace meshval
