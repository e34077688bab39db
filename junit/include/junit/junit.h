// JUnit XML, the results format of test rigs, both ways: a reader hardened
// for files from outside, the plan of what importing a file would record in
// a session, and the session written out as one. Plain values only; the
// reader keeps nothing of a file but the structs below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "files/workspace.h"
#include "store/store.h"
#include "store/value.h"

namespace meshval {

// ---------------------------------------------------------------- reading

// What the reader takes, at most. A rig's file of a few hundred cases with
// their logs is a few MiB; nesting beyond a handful of levels, or more cases
// than any campaign has by far, is no results file.
namespace junit_limits {
inline constexpr std::uint64_t file_bytes = 16u << 20;
inline constexpr std::size_t depth = 32;            // elements open at once
inline constexpr std::size_t cases = 5'000;         // testcase elements
inline constexpr std::size_t message_bytes = 2'048; // a failure's or skip's message, as kept
inline constexpr std::size_t label_bytes = 256;     // a name, suite, host, time, status or tester, as kept
inline constexpr std::size_t notes_bytes = 1u << 20; // a notes property, as kept
}  // namespace junit_limits

// Why a file was refused, by kind; the API words each for the client.
enum class JunitProblem {
    empty,            // no bytes, or white space alone
    too_large,        // over junit_limits::file_bytes
    not_xml,          // the XML library's own words in `detail`
    doctype,          // a document type declaration: no DTD, so no entities beyond the five of XML
    too_deep,         // more than junit_limits::depth elements open at once
    too_many_cases,   // more than junit_limits::cases testcases
    not_junit,        // the root element, named in `detail`, is neither testsuites nor testsuite
};
struct JunitRefused : std::runtime_error {
    JunitRefused(JunitProblem why, std::size_t at_line, std::size_t at_column, std::string what_detail = {})
        : std::runtime_error("refused JUnit file"), kind(why), line(at_line), column(at_column),
          detail(std::move(what_detail)) {}
    JunitProblem kind;
    std::size_t line, column;   // where reading stopped, from 1; 0 when the file was not read
    std::string detail;
};

enum class JunitOutcome { passed, failed, skipped };

// One testcase element. Texts are UTF-8; each is cut at its bound above
// (on a character boundary, ending in "…").
struct JunitCase {
    std::string name;
    std::size_t line = 0;                     // where its element starts
    std::vector<std::string> named_ids;       // its test_id properties, then its case_id ones, as written
    JunitOutcome outcome = JunitOutcome::passed;
    std::string message;                      // the failure's, error's or skip's message, else its text
    std::string suite, host, timestamp;       // of its testsuite; host and time inherited from outer suites
    // Its first status, tester and notes properties, exactly as written
    // (export-junit writes them for every result); none where absent.
    std::optional<std::string> status, tester, notes;
};

struct JunitFile {
    std::vector<JunitCase> cases;   // in file order
};

// Reads a JUnit file: `testsuites`, or a single `testsuite`, as the root;
// `testcase` with `failure`, `error`, `skipped`, `system-out` and
// `properties`; other elements are passed over. Never reads anything but
// `xml` itself. Throws JunitRefused.
JunitFile read_junit(std::string_view xml);

// ---------------------------------------------------------------- the import's plan

// A case of the campaign.
struct CaseKey {
    int stage = 0;
    std::string test_id;
    auto operator<=>(const CaseKey&) const = default;
};

// The case a stored stage and test id name: none for a stage that is no
// whole number (of int's range) or an id that is no text.
std::optional<CaseKey> case_key(const Value& stage_id, const Value& test_id);

// A session's results by campaign case, those that name none left out.
using ResultsByCase = std::map<CaseKey, const Result*>;
ResultsByCase results_by_case(const ResultsMap& results);

struct ImportOptions {
    std::optional<std::string> saved_by;   // who imports: the tester of what is recorded, else the suite's host
    bool replace_recorded = false;         // also write over results a person recorded
};

// A result as the import would record it, from file.cases[testcase]; none
// for notes or tester is NULL.
struct PlannedResult {
    CaseKey key;
    std::string status;
    std::optional<std::string> notes, tester;
    std::size_t testcase = 0;
};

// A case a testcase names that carries no result: an exported case nobody ran.
struct CaseWithoutResult {
    CaseKey key;
    std::size_t testcase = 0;
};

// A result a person recorded differently, left as it is.
struct KeptResult {
    PlannedResult from_file;
    Result recorded;
};

enum class UnmatchedReason {
    no_case_id,        // no test_id or case_id property, and no catalog id first in its name
    unknown_case_id,   // its property names no case of the campaign (`named`)
    conflicting_ids,   // its properties name different cases
    ambiguous_id,      // the id it names is the id of cases in more than one stage (`named`)
};
struct UnmatchedCase {
    std::size_t testcase = 0;
    UnmatchedReason reason = UnmatchedReason::no_case_id;
    std::string named;
};

// A case named by more than one testcase: the last one counts.
struct DuplicateCase {
    CaseKey key;
    std::vector<std::size_t> testcases;   // each naming it, in file order
};

// Every testcase of the file ends in exactly one of record, kept, unchanged,
// without_result and unmatched, or in a duplicate's earlier testcases.
struct ImportPlan {
    std::vector<PlannedResult> record;      // to be written
    std::vector<KeptResult> kept;           // a person's result, which the file would change
    std::vector<PlannedResult> unchanged;   // the session holds this result already
    std::vector<CaseWithoutResult> without_result;   // nothing to write: whatever the session holds stays
    std::vector<UnmatchedCase> unmatched;
    std::vector<DuplicateCase> duplicates;
};

// What importing `file` into a session whose results are `current` would
// do. A testcase names its case by a test_id (or case_id) property, else by
// a catalog id standing first in its name ("1.8.3 roaming", "[1.8.3] roaming");
// nothing else matches. By default only cases without a result and cases
// whose last result came from an import (`last_imported`) are written; a
// result a person recorded differently is kept unless options.replace_recorded.
//
// A testcase's result: with a status property that is one of the campaign's
// words, that word, and its notes and tester properties (none where absent):
// the campaign's own record, as export-junit wrote it, read back exactly. An
// empty status property says the case has no result. Else, by its elements:
// none is Passed, a failure or error Failed, a skip Not Started; the notes
// the message and where it came from, unless a notes property gives them;
// the tester its tester property, else options.saved_by, else the suite's host.
ImportPlan plan_import(const JunitFile& file, const Catalog& catalog, const ResultsMap& current,
                       const std::set<CaseKey>& last_imported, const ImportOptions& options = {});

// ---------------------------------------------------------------- writing

using XmlWriter = std::function<void(std::string_view)>;

// The session as JUnit XML: one testsuite a stage, one testcase a catalog
// case, in catalog order, with its status, notes and tester. Results of
// cases outside the catalog are not written. `generated` is the local time
// of the export, "%Y-%m-%dT%H:%M:%S".
void write_junit(const ProjectInfo& project, const ResultsMap& results, const Catalog& catalog,
                 std::string_view generated, const XmlWriter& write);

// Writes the JUnit XML of `session`, read as `wait` allows, to a new file
// (junit_prefix, files/kinds.h) and returns its path.
fs::path write_junit_file(const Workspace& workspace, const fs::path& session, const LockWait& wait = {});

}  // namespace meshval
