// POST /api/import-results: a rig's JUnit file into a session. The form's
// fields are read as save-test reads its body; the file is read whole from
// its pending file (which goes with the call, whatever the answer), planned
// against the session's results and who last wrote each, and the plan's
// results recorded in one transaction, each with its history entry. Any
// refusal or failure writes nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include "api/handlers.h"
#include "api/wire.h"
#include "catalog/catalog.h"
#include "junit/junit.h"
#include "store/history.h"
#include "values.h"

namespace meshval {

namespace {

using nlohmann::json;

// The file's bytes; refused as too large before any is read.
std::string file_bytes(PendingFile& file) {
    struct stat status;
    if (::fstat(file.file().get(), &status) != 0) throw std::system_error(errno, std::generic_category(), "stat");
    if (std::uint64_t(status.st_size) > junit_limits::file_bytes) throw JunitRefused(JunitProblem::too_large, 0, 0);
    std::string bytes(std::size_t(status.st_size), '\0');
    std::size_t read = 0;
    while (read < bytes.size()) {
        ssize_t got = ::pread(file.file().get(), bytes.data() + read, bytes.size() - read, off_t(read));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::system_error(errno, std::generic_category(), "read");
        if (got == 0) break;
        read += std::size_t(got);
    }
    bytes.resize(read);
    return bytes;
}

// saved_by as save-test takes it: absent or empty for none, else UTF-8 text
// of at most limit::name_characters. False for anything else.
bool read_saved_by(const UploadedPart& part, std::optional<std::string>& saved_by) {
    const std::string* given = part.field(field::saved_by);
    if (!given || given->empty()) return true;
    if (valid_utf8(*given) != *given || characters(*given) > limit::name_characters) return false;
    saved_by = *given;
    return true;
}

// replace_recorded: absent, empty or "false" for no, "true" for yes.
std::optional<bool> read_replace(const UploadedPart& part) {
    const std::string* given = part.field(field::replace_recorded);
    if (!given || given->empty() || *given == "false") return false;
    if (*given == "true") return true;
    return std::nullopt;
}

// The cases whose result is still the one an import wrote last: a result
// changed since by another program is a person's as much as a save is.
std::set<CaseKey> last_imported(const std::vector<HistoryEntry>& last_saved, const ResultsByCase& current) {
    std::set<CaseKey> imported;
    for (const HistoryEntry& entry : last_saved) {
        if (entry.kind != entry_source::imported) continue;
        auto key = case_key(entry.stage_id, entry.test_id);
        if (!key) continue;
        auto now = current.find(*key);
        if (now == current.end()) continue;
        const Result& result = *now->second;
        if (ResultValues{result.status, result.notes, result.tester} == entry.after) imported.insert(*key);
    }
    return imported;
}

Value text_or_null(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// What is recorded, as the plan read the session: a result changed since
// refuses the whole batch.
std::vector<ResultRecord> records_of(const ImportPlan& plan, const ResultsByCase& current) {
    std::vector<ResultRecord> records;
    records.reserve(plan.record.size());
    for (const PlannedResult& result : plan.record) {
        SeenResult seen{false, {}, {}, {}};
        if (auto now = current.find(result.key); now != current.end())
            seen = {true, now->second->status, now->second->notes, now->second->tester};
        records.push_back({std::int64_t(result.key.stage), result.key.test_id, result.status,
                           text_or_null(result.notes), text_or_null(result.tester), seen});
    }
    return records;
}

json testcase_json(const JunitFile& file, std::size_t index) {
    const JunitCase& testcase = file.cases[index];
    return {{field::name, testcase.name}, {field::line, testcase.line}};
}

json case_json(const CaseKey& key, const JunitFile& file, std::size_t index) {
    return {{field::stage_id, key.stage}, {field::test_id, key.test_id}, {field::testcase, testcase_json(file, index)}};
}

json planned_json(const PlannedResult& result, const JunitFile& file) {
    json shown = case_json(result.key, file, result.testcase);
    shown[field::status] = result.status;
    return shown;
}

json in_file_json(const PlannedResult& result) {
    auto text = [](const std::optional<std::string>& value) { return value ? json(*value) : json(); };
    return {{field::status, result.status}, {field::notes, text(result.notes)}, {field::tester, text(result.tester)}};
}

// The reply, made before anything is written: a value it cannot show fails the import whole.
json reply_of(const ImportPlan& plan, const JunitFile& file) {
    json recorded = json::array(), kept = json::array(), unchanged = json::array(), without = json::array(),
         unmatched = json::array(), duplicates = json::array();
    for (const PlannedResult& result : plan.record) recorded.push_back(planned_json(result, file));
    for (const KeptResult& result : plan.kept) {
        json shown = case_json(result.from_file.key, file, result.from_file.testcase);
        shown[field::current] = shown_result(result.recorded);
        shown[field::in_file] = in_file_json(result.from_file);
        kept.push_back(std::move(shown));
    }
    for (const PlannedResult& result : plan.unchanged) unchanged.push_back(planned_json(result, file));
    for (const CaseWithoutResult& result : plan.without_result)
        without.push_back(case_json(result.key, file, result.testcase));
    for (const UnmatchedCase& testcase : plan.unmatched) {
        json shown = testcase_json(file, testcase.testcase);
        shown[field::reason] = error_text::unmatched_reason(testcase);
        unmatched.push_back(std::move(shown));
    }
    for (const DuplicateCase& duplicate : plan.duplicates) {
        json testcases = json::array();
        for (std::size_t index : duplicate.testcases) testcases.push_back(testcase_json(file, index));
        json shown = case_json(duplicate.key, file, duplicate.testcases.back());
        shown[field::testcases] = std::move(testcases);
        duplicates.push_back(std::move(shown));
    }
    json counts = {{field::recorded, recorded.size()},   {field::kept, kept.size()},
                   {field::unchanged, unchanged.size()}, {field::without_result, without.size()},
                   {field::unmatched, unmatched.size()}, {field::duplicates, duplicates.size()}};
    return {{field::success, true},
            {field::counts, std::move(counts)},
            {field::recorded, std::move(recorded)},
            {field::kept, std::move(kept)},
            {field::unchanged, std::move(unchanged)},
            {field::without_result, std::move(without)},
            {field::unmatched, std::move(unmatched)},
            {field::duplicates, std::move(duplicates)}};
}

}  // namespace

std::string error_text::unmatched_reason(const UnmatchedCase& testcase) {
    switch (testcase.reason) {
    case UnmatchedReason::no_case_id:
        return "no test_id or case_id property, and no case id first in its name";
    case UnmatchedReason::unknown_case_id:
        return "its property names " + testcase.named + ", which is no case of the campaign";
    case UnmatchedReason::conflicting_ids:
        return "its properties name different cases: " + testcase.named;
    case UnmatchedReason::ambiguous_id:
        return testcase.named + " is the id of cases in more than one stage";
    }
    return "matches no case";
}

std::optional<fs::path> form_session(const Workspace& workspace, const UploadedPart& part) {
    const std::string* db_path = part.field(field::db_path);
    return db_path ? client_path(workspace, json(*db_path)) : std::nullopt;
}

json import_results(const Call& call, UploadedPart& part) {
    struct Removed {
        std::optional<PendingFile>& file;
        ~Removed() { file.reset(); }
    } removed{part.content};

    if (part.fields_cut) return failure(error_text::form_fields_over);
    if (!part.found) return failure(error_text::no_file_part);
    if (part.filename.empty() || !part.content) return failure(error_text::no_selected_file);
    const std::string* db_path = part.field(field::db_path);
    if (!db_path || db_path->empty()) return failure(error_text::missing_fields);
    ImportOptions options;
    if (!read_saved_by(part, options.saved_by)) return failure(error_text::invalid_saved_by);
    auto replace = read_replace(part);
    if (!replace) return failure(error_text::invalid_replace_recorded);
    options.replace_recorded = *replace;
    // The file must exist: an import never creates a session.
    auto session = existing_session(call.workspace, json{{field::db_path, *db_path}});
    if (!session) return failure(error_text::invalid_path);

    try {
        const JunitFile file = read_junit(file_bytes(*part.content));
        const Session contents = read_session(*session, call.wait);
        const ResultsByCase current = results_by_case(contents.results);
        const HistoryPage history = read_history(call.history, *session, {std::nullopt, std::nullopt, std::nullopt, 0},
                                                 call.wait);
        const ImportPlan plan = plan_import(file, load_test_structure(), contents.results,
                                            last_imported(history.last_saved, current), options);
        json reply = reply_of(plan, file);
        if (!plan.record.empty()) {
            SaveOutcome outcome = record_results(call.history, *session, records_of(plan, current),
                                                 {options.saved_by, call.client}, entry_source::imported, call.wait);
            if (!outcome.saved) return failure(error_text::changed_while_importing);
        }
        return reply;
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

}  // namespace meshval
