// Any bytes as a JUnit file: read or refused, never more than the bounds
// kept; every testcase accounted for once by the plan; and the results it
// would record written out as JUnit again read back exactly, case for case.
#include <algorithm>
#include <cstdlib>

#include "catalog/catalog.h"
#include "junit/junit.h"

using namespace meshval;

// A refusal ends the run quietly, but any other exception escapes and counts as a crash. What is
// accepted is planned against empty results, turned into a results map, written as JUnit and
// planned once more against that map.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    JunitFile file;
    try {
        file = read_junit(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const JunitRefused&) {
        return 0;
    }
    if (file.cases.size() > junit_limits::cases) abort();
    for (const JunitCase& c : file.cases)
        if (c.message.size() > junit_limits::message_bytes || c.name.size() > junit_limits::label_bytes ||
            c.suite.size() > junit_limits::label_bytes || c.host.size() > junit_limits::label_bytes ||
            c.status.value_or("").size() > junit_limits::label_bytes ||
            c.tester.value_or("").size() > junit_limits::label_bytes ||
            c.notes.value_or("").size() > junit_limits::notes_bytes)
            abort();

    const Catalog& catalog = load_test_structure();
    ImportPlan plan = plan_import(file, catalog, {}, {}, {"fuzz", false});
    std::size_t superseded = 0;
    // Of several testcases for one test, one is counted in another list of the plan. A duplicate
    // entry with 3 testcases therefore adds 2, and the sum below comes out at the number of cases
    // read.
    for (const auto& d : plan.duplicates) superseded += d.testcases.size() - 1;
    if (plan.record.size() + plan.kept.size() + plan.unchanged.size() + plan.without_result.size() +
            plan.unmatched.size() + superseded !=
        file.cases.size())
        abort();

    ResultsMap results;
    for (const PlannedResult& r : plan.record) {
        // Results for one stage share a single entry, which is appended when its first result
        // turns up.
        auto stage = std::find_if(results.begin(), results.end(),
                                  [&](const StageEntry& s) { return s.stage_id == Value(std::int64_t(r.key.stage)); });
        if (stage == results.end()) stage = results.insert(results.end(), StageEntry{std::int64_t(r.key.stage), {}});
        auto text = [](const std::optional<std::string>& value) { return value ? Value(*value) : Value(); };
        stage->tests.push_back({r.key.test_id, {r.status, text(r.notes), text(r.tester), Value()}});
    }
    std::string xml;
    write_junit({}, results, catalog, "2026-01-10T10:00:00", [&](std::string_view piece) { xml += piece; });
    // This read stands outside the try block, so a refusal of the program's own output is a crash.
    ImportPlan again = plan_import(read_junit(xml), catalog, results, {});
    // If the first plan recorded 5 results, the second must find exactly 5 unchanged and nothing
    // to record, keep or leave unmatched.
    if (again.unchanged.size() != plan.record.size() || !again.kept.empty() || !again.record.empty() ||
        !again.unmatched.empty())
        abort();
    return 0;
}
