// The two report layouts and the test order they share. Pure functions: the
// export decides where the bytes go.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "store/value.h"

namespace meshval {

// The tests of one stage in report order: ids that read as decimal literals by
// value (stable, so 1.1 and 1.10 keep the order they were read in); other ids
// by the value of their leading decimal part, then naturally by the rest; ids
// without a leading number last, in the order read.
std::vector<const TestEntry*> ordered_tests(const StageEntry& stage);

// True when `a` goes before `b` in report order (the comparison ordered_tests uses;
// equal places fall back to the order read).
bool test_id_less(const Value& a, const Value& b);

// count / total * 100 with one decimal, e.g. 1 of 16 -> "6.2".
std::string format_percentage(std::int64_t count, std::int64_t total);

struct StatusCounts {
    std::int64_t total = 0, passed = 0, failed = 0, blocked = 0, not_started = 0;
};

// "Not Started", "Failed", "Blocked", "In Progress" or "Passed".
std::string roll_up(const StatusCounts& counts);

// Receives a report's bytes in order, a piece at a time.
using ReportWriter = std::function<void(std::string_view)>;

// The text report; `generated` is the display time for its header.
void write_text_report(const ProjectInfo& project, const ResultsMap& results, const Catalog& catalog,
                       std::string_view generated, const ReportWriter& write);

// The CSV report, CRLF after every record.
void write_csv_report(const ResultsMap& results, const Catalog& catalog, const ReportWriter& write);

}  // namespace meshval
