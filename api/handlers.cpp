// The handlers are adapters: JSON fields to plain values, a call to the
// domain's face, and its outcome as the reply envelope.
#include "api/handlers.h"

#include <algorithm>
#include <map>
#include <iterator>
#include <stdexcept>

#include "api/wire.h"
#include "catalog/catalog.h"
#include "files/clock.h"
#include "files/kinds.h"
#include "files/path_rule.h"
#include "junit/junit.h"
#include "store/history.h"
#include "store/store.h"
#include "values.h"

namespace meshval {

namespace {

using nlohmann::json;

json succeeded() { return {{field::success, true}}; }

// ---------------------------------------------------------------- save-test's `expected`

constexpr const char* seen_members[] = {field::status, field::notes, field::tester};

// Absent, null (no result yet), or an object whose members of a result are
// each text or null; its other members are ignored, as a body's are.
bool valid_expected(const json& body) {
    auto expected = body.find(field::expected);
    if (expected == body.end() || expected->is_null()) return true;
    if (!expected->is_object()) return false;
    return std::all_of(std::begin(seen_members), std::end(seen_members), [&](const char* name) {
        auto member = expected->find(name);
        return member == expected->end() || member->is_string() || member->is_null();
    });
}

// What the client saw, from an `expected` that valid_expected accepted.
std::optional<SeenResult> seen_result(const json& body) {
    auto expected = body.find(field::expected);
    if (expected == body.end()) return std::nullopt;
    SeenResult seen{!expected->is_null(), {}, {}, {}};
    if (!seen.recorded) return seen;
    std::optional<Value>* slots[] = {&seen.status, &seen.notes, &seen.tester};
    for (std::size_t i = 0; i < std::size(seen_members); ++i)
        if (auto member = expected->find(seen_members[i]); member != expected->end())
            *slots[i] = stored_value(*member, seen_members[i]);
    return seen;
}

// save-test's `saved_by`: absent, null or empty for none, else bounded text.
// False for anything else.
bool read_saved_by(const json& body, std::optional<std::string>& saved_by) {
    json given = field_of(body, field::saved_by);
    if (given.is_null()) return true;
    if (!given.is_string() || characters(given.get_ref<const std::string&>()) > limit::name_characters) return false;
    if (!given.get_ref<const std::string&>().empty()) saved_by = given.get<std::string>();
    return true;
}

json changed_since_seen(const std::optional<Result>& current) {
    json reply = failure(error_text::changed_since_seen);
    reply[field::current] = current ? shown_result(*current) : json();
    return reply;
}

// ---------------------------------------------------------------- the list of sessions

constexpr std::size_t sessions_listed = 500;

// A session as the list shows it; throws for a value without a JSON form.
json listed_session(const SessionFile& file) {
    json entry = {{field::db_path, file.path.string()}, {field::file, file.path.filename().string()},
                  {field::project_name, nullptr}, {field::tester_name, nullptr}, {field::test_date, nullptr}};
    // As in load-results' project_info: a later row of the same name wins.
    for (const auto& row : file.contents.project) {
        const auto* name = std::get_if<std::string>(&row.name);
        if (name && (*name == field::project_name || *name == field::tester_name || *name == field::test_date))
            entry[*name] = to_json(row.value, "value");
    }
    entry[field::counts] = status_counts(file.contents.results);
    entry[field::modified] = display_time(file.modified);
    return entry;
}

// Only what a session has: an entry of a session that was neither uploaded
// nor set aside is as it always was.
void add_standing(json& entry, const SessionStanding& standing) {
    if (standing.uploaded_from) {
        entry[field::uploaded_from] = *standing.uploaded_from;
        entry[field::uploaded] = standing.uploaded_at;
    }
    if (standing.set_aside) entry[field::set_aside] = true;
}

// ---------------------------------------------------------------- export-report's `format`

// The format as the extension of the report's file name: text as it is,
// any other scalar as its JSON text (a whole number beyond 64 bits arrives
// as its digits, see the body reader); nullopt for an array, an object, or
// text that could steer the name elsewhere. Absent: "txt".
std::optional<std::string> report_extension(const json& body) {
    auto format = body.find(field::format);
    if (format == body.end()) return "txt";
    if (format->is_array() || format->is_object()) return std::nullopt;
    std::string extension;
    if (format->is_binary()) extension.assign(format->get_binary().begin(), format->get_binary().end());
    else if (format->is_string()) extension = format->get<std::string>();
    else extension = format->dump();
    if (!is_report_extension(extension)) return std::nullopt;
    return extension;
}

// ---------------------------------------------------------------- the catalog

json test_structure() {
    const Catalog& catalog = load_test_structure();
    json stages = json::array();
    for (const Stage& stage : catalog.stages) stages.push_back({{field::id, stage.id}, {field::name, stage.name}});
    json test_cases = json::object();
    for (const auto& [stage_id, cases] : catalog.test_cases) {
        json list = json::array();
        for (const TestCase& test : cases)
            list.push_back({{field::id, test.id}, {field::description, test.description},
                            {field::details, test.details}, {field::priority, test.priority}});
        test_cases[std::to_string(stage_id)] = std::move(list);
    }
    return {{field::stages, std::move(stages)}, {field::test_cases, std::move(test_cases)}};
}

}  // namespace

json get_test_structure() { return test_structure(); }

json list_sessions(const Call& call, const json&) {
    json sessions = json::array();
    // What the history adds to an entry; without a readable history the
    // sessions are still listed, each as its file alone tells it.
    std::map<std::string, SessionStanding> standings;
    try {
        standings = session_standings(call.history);
    } catch (const HistoryFailure&) {
    }
    try {
        for_newest_sessions(call.workspace, sessions_listed, [&](const SessionFile& file) {
            try {
                json entry = listed_session(file);
                if (auto standing = standings.find(file.path.filename().string()); standing != standings.end())
                    add_standing(entry, standing->second);
                sessions.push_back(std::move(entry));
                return true;
            } catch (const std::runtime_error&) {   // a session the list cannot show
                return false;
            }
        });
    } catch (const std::exception& e) {
        return failure_of(e);
    }
    return {{field::success, true}, {field::sessions, std::move(sessions)}};
}

json set_aside(const Call& call, const json& body) {
    json aside = field_of(body, field::set_aside);
    if (!aside.is_boolean()) return failure(error_text::invalid_set_aside);
    auto session = existing_session(call.workspace, body);
    if (!session) return failure(error_text::invalid_path);
    try {
        meshval::set_aside(call.history, *session, aside.get<bool>(), {std::nullopt, call.client});
        return {{field::success, true}, {field::set_aside, aside.get<bool>()}};
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

json create_session(const Call& call, const json& body) {
    // Values are converted first: a name no column can hold leaves no file behind.
    Value project_name = stored_value(body.value(field::project_name, json("")), field::project_name);
    Value tester_name = stored_value(body.value(field::tester_name, json("")), field::tester_name);
    fs::path path = create_session(call.history, call.workspace,
                                   {{field::project_name, project_name}, {field::tester_name, tester_name},
                                    {field::test_date, display_date()}},
                                   {std::nullopt, call.client});
    return {{field::success, true}, {field::db_path, path.string()}};
}

json save_test(const Call& call, const json& body) {
    auto db_path = field_of(body, field::db_path), stage_id = field_of(body, field::stage_id),
         test_id = field_of(body, field::test_id), status = field_of(body, field::status);
    if (missing(db_path) || missing(stage_id) || missing(test_id) || missing(status))
        return failure(error_text::missing_fields);
    if (!valid_expected(body)) return failure(error_text::invalid_expected);
    Author author{std::nullopt, call.client};
    if (!read_saved_by(body, author.saved_by)) return failure(error_text::invalid_saved_by);
    // The file must exist: a save never creates one, so a client cannot
    // plant names in the shared directory.
    auto path = existing_session(call.workspace, body);
    if (!path) return failure(error_text::invalid_path);
    try {
        SaveOutcome outcome = record_result(
            call.history, *path,
            {stored_value(stage_id, field::stage_id), stored_value(test_id, field::test_id),
             stored_value(status, field::status), stored_value(field_of(body, field::notes), field::notes),
             stored_value(field_of(body, field::tester), field::tester), seen_result(body)},
            author, call.wait);
        if (!outcome.saved) return changed_since_seen(outcome.current);
    } catch (const std::exception& e) {
        return failure_of(e);
    }
    return succeeded();
}

Envelope load_results(const Workspace& workspace, const json& body, const LockWait& wait) {
    auto path = existing_session(workspace, body);
    if (!path) return {failure(error_text::invalid_path), {}};
    try {
        return {succeeded(), load_results_text(read_session(*path, wait))};
    } catch (const std::exception& e) {
        return {failure_of(e), {}};
    }
}

json save_db(const Call& call, const json& body) {
    auto source = existing_session(call.workspace, body);
    if (!source) return failure(error_text::invalid_path);
    try {
        fs::path copy = copy_session(call.history, call.workspace, *source, {std::nullopt, call.client}, call.wait);
        return {{field::success, true}, {field::download_path, copy.filename().string()}};
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

json export_report(const Workspace& workspace, const json& body, const LockWait& wait) {
    auto session = existing_session(workspace, body);
    if (!session) return failure(error_text::invalid_path);
    auto extension = report_extension(body);
    if (!extension) return failure(error_text::invalid_report_format);
    try {
        fs::path report = write_report_file(workspace, *session, *extension, wait);
        return {{field::success, true}, {field::report_path, report.filename().string()}};
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

json export_junit(const Workspace& workspace, const json& body, const LockWait& wait) {
    auto session = existing_session(workspace, body);
    if (!session) return failure(error_text::invalid_path);
    try {
        fs::path file = write_junit_file(workspace, *session, wait);
        return {{field::success, true}, {field::report_path, file.filename().string()}};
    } catch (const std::exception& e) {
        return failure_of(e);
    }
}

json upload_db(const Call& call, UploadedPart& part) {
    if (!part.found) return failure(error_text::no_file_part);
    if (part.filename.empty() || !part.content) return failure(error_text::no_selected_file);

    // Storing lies outside the envelope: a full disk here is a plain 500. The
    // bytes are flushed only once they are known to be a session: a refused
    // file is removed without the wait for the disk.
    fs::path stored = part.content->name(upload_prefix, database_extension);
    try {
        if (is_session_database(stored)) {
            part.content->file().sync();
            record_upload(call.history, stored, valid_utf8(part.filename), {std::nullopt, call.client});
            return {{field::success, true}, {field::db_path, stored.string()}};
        }
        fs::remove(stored);
        return failure(error_text::invalid_format);
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(stored, ignored);
        return failure_of(e);
    }
}

// Only the last segment names a file: the workspace has no folders the
// download could reach into.
std::optional<Download> download_report(const Workspace& workspace, const std::string& filename) {
    return open_download(workspace, std::string_view(filename).substr(filename.rfind('/') + 1));
}

}  // namespace meshval
