// Which case each testcase names, and what an import would do with it. A
// testcase matches by an exact id or not at all: no loose comparison of
// names ever picks a case for it.
#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

#include "junit/junit.h"
#include "statuses.h"

namespace meshval {

namespace {

// Each catalog id with its stage; none where the id is used in more than one stage.
using StageOfId = std::map<std::string_view, std::optional<int>>;

// Keys are views into the catalog's own id strings, so the index must not outlive `catalog`.
StageOfId index_catalog(const Catalog& catalog) {
    StageOfId index;
    for (const auto& [stage, cases] : catalog.test_cases)
        for (const TestCase& test_case : cases) {
            auto [it, added] = index.emplace(test_case.id, stage);
            // A repeat within one stage changes nothing. Once reset, the empty optional differs
            // from every stage, so an id seen in stages 1, 2 and then 1 again stays without one.
            if (!added && it->second != stage) it->second.reset();
        }
    return index;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The id standing first in a name: "1.8.3 roaming" or "[1.8.3] roaming",
// ended by white space or the end of the name.
std::optional<std::string_view> leading_id(std::string_view name) {
    // Both are views into `name`: the candidate id, and what follows it, which decides below
    // whether the id really ends there.
    std::string_view id, rest;
    if (name.starts_with('[')) {
        auto close = name.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        id = name.substr(1, close - 1);
        rest = name.substr(close + 1);
    } else {
        std::size_t end = 0;
        while (end < name.size() && !is_white(name[end])) ++end;
        id = name.substr(0, end);
        rest = name.substr(end);
    }
    // "1.8.3" alone passes, as nothing follows it. "[1.8.3]roaming" fails because 'r' touches the
    // bracket, and "[] roaming" or a name starting with white space fails on the empty id.
    if (id.empty() || (!rest.empty() && !is_white(rest.front()))) return std::nullopt;
    return id;
}

// `key` is set on a match, and only then; `reason` and `named` matter only without it.
struct Match {
    std::optional<CaseKey> key;
    UnmatchedReason reason = UnmatchedReason::no_case_id;
    std::string named;
};

// `when_unknown` lets the caller tell an id given as a property, whose absence from the catalog is
// worth reporting, from a first word that may be no id at all.
Match match_id(const StageOfId& index, std::string_view id, UnmatchedReason when_unknown) {
    auto it = index.find(id);
    if (it == index.end()) return {std::nullopt, when_unknown, std::string(id)};
    if (!it->second) return {std::nullopt, UnmatchedReason::ambiguous_id, std::string(id)};
    return {CaseKey{*it->second, std::string(id)}, {}, {}};
}

Match match_case(const StageOfId& index, const JunitCase& testcase) {
    // Once a testcase has id properties its name is not consulted, even if they match nothing. The
    // same id given twice is no conflict; on a conflict, `named` holds the first id and the first
    // one that differs from it.
    if (!testcase.named_ids.empty()) {
        const std::string& first = testcase.named_ids.front();
        for (const std::string& other : testcase.named_ids)
            if (other != first) return {std::nullopt, UnmatchedReason::conflicting_ids, first + ", " + other};
        return match_id(index, first, UnmatchedReason::unknown_case_id);
    }
    if (auto id = leading_id(testcase.name)) {
        Match match = match_id(index, *id, UnmatchedReason::no_case_id);
        // A successful match carries this reason too, as its value-initialised default, but its
        // `named` is already empty. An ambiguous id keeps its name for the report.
        if (match.reason == UnmatchedReason::no_case_id) match.named.clear();   // a word, not a case id
        return match;
    }
    return {};
}

std::string status_of(JunitOutcome outcome) {
    switch (outcome) {
    case JunitOutcome::passed: return std::string(status_word::passed);
    case JunitOutcome::failed: return std::string(status_word::failed);
    case JunitOutcome::skipped: return std::string(status_word::not_started);
    }
    return {};
}

// The message, then where the result came from.
std::string notes_of(const JunitCase& testcase) {
    // Message "no link", suite "Roaming" and host "rig1" without a time give "no link", a line
    // break, then: Imported from JUnit: suite "Roaming", host rig1.
    std::string notes = testcase.message;
    if (!notes.empty()) notes += '\n';
    notes += "Imported from JUnit";
    // Becomes a comma after the first part written, so empty parts leave no stray punctuation and
    // with no parts at all the colon is left out too.
    const char* separator = ": ";
    auto part = [&](std::string_view label, const std::string& value) {
        if (value.empty()) return;
        notes += separator;
        notes += label;
        notes += value;
        separator = ", ";
    };
    part("suite ", testcase.suite.empty() ? std::string() : "\"" + testcase.suite + "\"");
    part("host ", testcase.host);
    part("run ", testcase.timestamp);
    return notes;
}

bool campaign_status(const std::string& word) {
    return std::find(std::begin(status_word::campaign), std::end(status_word::campaign), word) !=
           std::end(status_word::campaign);
}

PlannedResult planned(const JunitFile& file, std::size_t index, const CaseKey& key, const ImportOptions& options) {
    const JunitCase& testcase = file.cases[index];
    // A campaign word takes the properties as they are: absent notes or tester stay none, and
    // neither `saved_by` nor the host fills in. Any other word falls through to the outcome of the
    // elements.
    if (testcase.status && campaign_status(*testcase.status))
        return {key, *testcase.status, testcase.notes, testcase.tester, index};
    PlannedResult result{key, status_of(testcase.outcome), testcase.notes ? *testcase.notes : notes_of(testcase),
                         testcase.tester, index};
    // A tester property wins even when it is empty, since the optional is set.
    if (result.tester) return result;
    if (options.saved_by && !options.saved_by->empty()) result.tester = *options.saved_by;
    else if (!testcase.host.empty()) result.tester = testcase.host;
    return result;
}

// An absent text equals only NULL: a stored empty string is a different value, and so is a stored
// value of any other type.
bool holds(const Value& value, const std::optional<std::string>& text) {
    if (!text) return is_null(value);
    const auto* stored = std::get_if<std::string>(&value);
    return stored && *stored == *text;
}

bool same_result(const Result& recorded, const PlannedResult& result) {
    return holds(recorded.status, result.status) && holds(recorded.notes, result.notes) &&
           holds(recorded.tester, result.tester);
}

}  // namespace

std::optional<CaseKey> case_key(const Value& stage_id, const Value& test_id) {
    const auto* stage = std::get_if<std::int64_t>(&stage_id);
    const auto* id = std::get_if<std::string>(&test_id);
    // The range is checked before the cast to int below, so a stage id too large for int cannot
    // wrap round to another stage's number.
    if (!stage || !id || *stage < std::numeric_limits<int>::min() || *stage > std::numeric_limits<int>::max())
        return std::nullopt;
    return CaseKey{int(*stage), *id};
}

// The map points into `results`, which must outlive it unchanged. If two entries give the same
// key, the later one wins.
ResultsByCase results_by_case(const ResultsMap& results) {
    ResultsByCase index;
    for (const StageEntry& stage : results)
        for (const TestEntry& test : stage.tests)
            if (auto key = case_key(stage.stage_id, test.test_id)) index[*key] = &test.result;
    return index;
}

ImportPlan plan_import(const JunitFile& file, const Catalog& catalog, const ResultsMap& current,
                       const std::set<CaseKey>& last_imported, const ImportOptions& options) {
    const StageOfId ids = index_catalog(catalog);
    ImportPlan plan;
    // Indices are added in ascending order, so the back of each list is the last testcase in the
    // file.
    std::map<CaseKey, std::vector<std::size_t>> naming;   // the testcases naming each case
    for (std::size_t i = 0; i < file.cases.size(); ++i) {
        Match match = match_case(ids, file.cases[i]);
        if (match.key) naming[*match.key].push_back(i);
        else plan.unmatched.push_back({i, match.reason, std::move(match.named)});
    }

    // Cases in the order of the testcase that counts for each, the last one naming it.
    std::vector<std::pair<std::size_t, const CaseKey*>> order;
    // The pointers are to keys inside `naming`, which is not changed after this. If testcases 0, 1
    // and 2 name A, B and A, the sorted order is B at 1, then A at 2. A testcase names at most one
    // case, so indices are distinct and the pointers never decide the sort.
    for (const auto& [key, testcases] : naming) order.emplace_back(testcases.back(), &key);
    std::sort(order.begin(), order.end());

    const auto recorded = results_by_case(current);
    for (const auto& [index, key] : order) {
        const auto& testcases = naming.at(*key);
        // Noted before the case is sorted into a list, so a duplicated case appears here and in
        // its own list as well.
        if (testcases.size() > 1) plan.duplicates.push_back({*key, testcases});
        // Must come before planned(), which would take the empty word for no campaign status and
        // fall back to the elements, turning a case nobody ran into a pass.
        if (const auto& status = file.cases[index].status; status && status->empty()) {
            plan.without_result.push_back({*key, index});
            continue;
        }
        PlannedResult result = planned(file, index, *key, options);
        auto stored = recorded.find(*key);
        if (stored == recorded.end()) plan.record.push_back(std::move(result));
        else if (same_result(*stored->second, result)) plan.unchanged.push_back(std::move(result));
        else if (last_imported.contains(*key) || options.replace_recorded) plan.record.push_back(std::move(result));
        else plan.kept.push_back({std::move(result), *stored->second});
    }
    return plan;
}

}  // namespace meshval
