// The handlers are adapters: JSON fields to plain values, a call to the
// store's face, and its outcome as the reply envelope.
#include "store/handlers.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <stdexcept>

#include "files/clock.h"
#include "files/path_rule.h"
#include "store/envelope.h"
#include "store/store.h"

namespace meshval {

namespace {

using nlohmann::json;

// A JSON value as the kind of value it is stored as: text as text, whole
// numbers as integers, reals as reals, true and false as 1 and 0, null as
// NULL. Throws for what cannot be stored.
Value stored_value(const json& value, const char* field) {
    switch (value.type()) {
    case json::value_t::null: return std::monostate{};
    case json::value_t::boolean: return std::int64_t(value.get<bool>() ? 1 : 0);
    case json::value_t::string: return value.get<std::string>();
    case json::value_t::number_integer: return value.get<std::int64_t>();
    case json::value_t::number_float: return value.get<double>();
    case json::value_t::number_unsigned:
        if (value.get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max()))
            return value.get<std::int64_t>();
        [[fallthrough]];
    case json::value_t::binary:   // how the body reader keeps integers too large for any type
        throw std::invalid_argument(std::string("Field '") + field +
                                    "' holds a whole number outside the 64-bit range");
    case json::value_t::array:
    case json::value_t::object:
        throw std::invalid_argument(std::string("Field '") + field + "' is an " + value.type_name() +
                                    ", which cannot be stored");
    case json::value_t::discarded: break;
    }
    throw std::invalid_argument(std::string("Field '") + field + "' cannot be stored");
}

bool valid_utf8(const std::string& text) {
    std::size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t extra;
        char32_t code;
        if (c < 0x80) { ++i; continue; }
        if ((c & 0xE0) == 0xC0) { extra = 1; code = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { extra = 2; code = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { extra = 3; code = c & 0x07; }
        else return false;
        if (n - i <= extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            unsigned char next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += extra + 1;
    }
    return true;
}

// Only an uploaded file can hold values without a JSON form; they end the
// read with a message instead of a broken reply.
const std::string& json_text(const std::string& text, const char* column) {
    if (!valid_utf8(text))
        throw std::runtime_error(std::string("Column '") + column + "' holds text that is not valid UTF-8");
    return text;
}

json to_json(const Value& value, const char* column) {
    struct {
        const char* column;
        json operator()(std::monostate) const { return nullptr; }
        json operator()(std::int64_t i) const { return i; }
        json operator()(double d) const { return d; }
        json operator()(const std::string& s) const { return json_text(s, column); }
        json operator()(const Blob&) const {
            throw std::runtime_error(std::string("Column '") + column +
                                     "' holds binary data, which has no JSON form");
        }
    } visitor{column};
    return std::visit(visitor, value);
}

// Object keys are text: a stage 3 becomes "3", other values their JSON text.
// A NULL project name is the key "null" (the reports' "None" is display text).
std::string json_key(const Value& value, const char* column) {
    if (const auto* text = std::get_if<std::string>(&value)) return json_text(*text, column);
    return to_json(value, column).dump();
}

// ---------------------------------------------------------------- load-results as text
// A session's reply is written out directly, as the library's dump() writes
// a tree (keys in order, escapes and numbers alike, UTF-8 as it is): building
// the tree of every result and dumping it took several times as long as
// reading the session.

void append_string(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    std::size_t plain_from = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.substr(plain_from, i - plain_from));
        plain_from = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: out += "\\u00"; out += hex[c >> 4]; out += hex[c & 0xf];
        }
    }
    out.append(text.substr(plain_from));
    out += '"';
}

void append_value(std::string& out, const Value& value, const char* column) {
    if (const auto* text = std::get_if<std::string>(&value)) return append_string(out, json_text(*text, column));
    if (const auto* whole = std::get_if<std::int64_t>(&value)) {
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, *whole).ptr);
        return;
    }
    out += to_json(value, column).dump();   // NULL, a real, or the failure of a blob
}

// Sorts the entries by key and keeps, of those with the same key, the one
// read last, as assigning into a JSON object would.
template <typename Entry>
void keep_last_by_key(std::vector<Entry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    auto last = std::unique(entries.rbegin(), entries.rend(), [](const Entry& a, const Entry& b) { return a.key == b.key; });
    entries.erase(entries.begin(), last.base());
}

void append_project(std::string& out, const ProjectRows& rows) {
    struct Entry { std::string key; const Value* value; };
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (const auto& row : rows) entries.push_back({json_key(row.name, "name"), &row.value});
    keep_last_by_key(entries);
    out += '{';
    for (const auto& entry : entries) {
        if (&entry != &entries.front()) out += ',';
        append_string(out, entry.key);
        out += ':';
        append_value(out, *entry.value, "value");
    }
    out += '}';
}

// Stages whose keys read alike ("1" and 1) are one object, as in a tree.
void append_results(std::string& out, const ResultsMap& results) {
    struct Entry { std::pair<std::string, std::string> key; const Result* result; };
    std::vector<Entry> entries;
    for (const auto& stage : results) {
        std::string stage_key = json_key(stage.stage_id, "stage_id");
        for (const auto& test : stage.tests)
            entries.push_back({{stage_key, json_key(test.test_id, "test_id")}, &test.result});
    }
    keep_last_by_key(entries);
    out.reserve(out.size() + 192 * entries.size());   // a result with short notes; longer ones grow it
    out += '{';
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& [stage_key, test_key] = entries[i].key;
        const bool opens_stage = i == 0 || entries[i - 1].key.first != stage_key;
        if (opens_stage) {
            if (i > 0) out += "},";
            append_string(out, stage_key);
            out += ":{";
        } else {
            out += ',';
        }
        const Result& r = *entries[i].result;
        append_string(out, test_key);
        out += ":{\"notes\":";
        append_value(out, r.notes, "notes");
        out += ",\"status\":";
        append_value(out, r.status, "status");
        out += ",\"tester\":";
        append_value(out, r.tester, "tester");
        out += ",\"timestamp\":";
        append_value(out, r.timestamp, "timestamp");
        out += '}';
    }
    if (!entries.empty()) out += '}';
    out += '}';
}

// A required field is missing when absent, null, false, zero, empty text or empty.
bool missing(const json& value) {
    switch (value.type()) {
    case json::value_t::null: return true;
    case json::value_t::boolean: return !value.get<bool>();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>() == 0.0;
    // json::empty() is false for every primitive, so text is asked directly.
    case json::value_t::string: return value.get_ref<const std::string&>().empty();
    case json::value_t::array:
    case json::value_t::object: return value.empty();
    default: return false;
    }
}

json field(const json& body, const char* name) {
    auto it = body.find(name);
    return it == body.end() ? json() : *it;
}

// ---------------------------------------------------------------- save-test's `expected`

constexpr const char* seen_members[] = {"status", "notes", "tester"};

// Absent, null (no result yet), or an object whose members of a result are
// each text or null; its other members are ignored, as a body's are.
bool valid_expected(const json& body) {
    auto expected = body.find("expected");
    if (expected == body.end() || expected->is_null()) return true;
    if (!expected->is_object()) return false;
    return std::all_of(std::begin(seen_members), std::end(seen_members), [&](const char* name) {
        auto member = expected->find(name);
        return member == expected->end() || member->is_string() || member->is_null();
    });
}

// What the client saw, from an `expected` that valid_expected accepted.
std::optional<SeenResult> seen_result(const json& body) {
    auto expected = body.find("expected");
    if (expected == body.end()) return std::nullopt;
    SeenResult seen{!expected->is_null(), {}, {}, {}};
    if (!seen.recorded) return seen;
    std::optional<Value>* slots[] = {&seen.status, &seen.notes, &seen.tester};
    for (std::size_t i = 0; i < std::size(seen_members); ++i)
        if (auto member = expected->find(seen_members[i]); member != expected->end())
            *slots[i] = stored_value(*member, seen_members[i]);
    return seen;
}

// A result as load-results shows it in test_results.
json shown_result(const Result& result) {
    return {{"status", to_json(result.status, "status")}, {"notes", to_json(result.notes, "notes")},
            {"tester", to_json(result.tester, "tester")}, {"timestamp", to_json(result.timestamp, "timestamp")}};
}

json changed_since_seen(const std::optional<Result>& current) {
    json reply = failure("Changed by someone else since you last saw it");
    reply["current"] = current ? shown_result(*current) : json();
    return reply;
}

// ---------------------------------------------------------------- the list of sessions

constexpr std::size_t sessions_listed = 500;

// A session as the list shows it; throws for a value without a JSON form.
json listed_session(const SessionFile& file) {
    json entry = {{"db_path", file.path.string()}, {"file", file.path.filename().string()},
                  {"project_name", nullptr}, {"tester_name", nullptr}, {"test_date", nullptr}};
    // As in load-results' project_info: a later row of the same name wins.
    for (const auto& row : file.contents.project) {
        const auto* name = std::get_if<std::string>(&row.name);
        if (name && (*name == "project_name" || *name == "tester_name" || *name == "test_date"))
            entry[*name] = to_json(row.value, "value");
    }
    // One result a test case, as the reports count them.
    std::map<std::string, std::int64_t> counts;
    for (const auto& stage : file.contents.results)
        for (const auto& test : stage.tests) ++counts[json_key(test.result.status, "status")];
    entry["counts"] = counts;
    entry["modified"] = display_time(file.modified);
    return entry;
}

}  // namespace

json list_sessions(const Workspace& workspace, const json&) {
    json sessions = json::array();
    try {
        for_newest_sessions(workspace, sessions_listed, [&](const SessionFile& file) {
            try {
                sessions.push_back(listed_session(file));
                return true;
            } catch (const std::runtime_error&) {   // a session the list cannot show
                return false;
            }
        });
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return {{"success", true}, {"sessions", std::move(sessions)}};
}

json create_session(const Workspace& workspace, const json& body) {
    // Values are converted first: a name no column can hold leaves no file behind.
    Value project_name = stored_value(body.value("project_name", json("")), "project_name");
    Value tester_name = stored_value(body.value("tester_name", json("")), "tester_name");
    fs::path path = create_session_file(workspace);
    write_project_rows(path, {{"project_name", project_name}, {"tester_name", tester_name},
                              {"test_date", display_date()}});
    return {{"success", true}, {"db_path", path.string()}};
}

json save_test(const Workspace& workspace, const json& body, const LockWait& wait) {
    auto db_path = field(body, "db_path"), stage_id = field(body, "stage_id"),
         test_id = field(body, "test_id"), status = field(body, "status");
    if (missing(db_path) || missing(stage_id) || missing(test_id) || missing(status))
        return failure("Missing required fields");
    if (!valid_expected(body)) return failure("Invalid expected result");
    // The file must exist: a save never creates one, so a client cannot
    // plant names in the shared directory.
    auto path = existing_client_path(workspace, body);
    if (!path) return failure("Invalid database path");
    try {
        SaveOutcome outcome = record_result(
            *path,
            {stored_value(stage_id, "stage_id"), stored_value(test_id, "test_id"), stored_value(status, "status"),
             stored_value(field(body, "notes"), "notes"), stored_value(field(body, "tester"), "tester"),
             seen_result(body)},
            wait);
        if (!outcome.saved) return changed_since_seen(outcome.current);
    } catch (const std::exception& e) {
        return failure(e.what());
    }
    return {{"success", true}};
}

Envelope load_results(const Workspace& workspace, const json& body, const LockWait& wait) {
    auto path = existing_client_path(workspace, body);
    if (!path) return {failure("Invalid database path"), {}};
    try {
        Session session = read_session(*path, wait);
        Envelope reply{{{"success", true}}, "{\"project_info\":"};
        append_project(reply.text, session.project);
        reply.text += ",\"success\":true,\"test_results\":";
        append_results(reply.text, session.results);
        reply.text += '}';
        return reply;
    } catch (const std::exception& e) {
        return {failure(e.what()), {}};
    }
}

json save_db(const Workspace& workspace, const json& body, const LockWait& wait) {
    auto source = existing_client_path(workspace, body);
    if (!source) return failure("Invalid database path");
    try {
        fs::path copy = copy_session(workspace, *source, wait);
        return {{"success", true}, {"download_path", copy.filename().string()}};
    } catch (const std::exception& e) {
        return failure(e.what());
    }
}

json upload_db(const Workspace&, UploadedPart& part) {
    if (!part.found) return failure("No file part");
    if (part.filename.empty() || !part.content) return failure("No selected file");

    // Storing lies outside the envelope: a full disk here is a plain 500. The
    // bytes are flushed only once they are known to be a session: a refused
    // file is removed without the wait for the disk.
    fs::path stored = part.content->name("uploaded_db_", ".db");
    try {
        if (is_session_database(stored)) {
            part.content->file().sync();
            return {{"success", true}, {"db_path", stored.string()}};
        }
        fs::remove(stored);
        return failure("Invalid database file format");
    } catch (const std::exception& e) {
        std::error_code ignored;
        fs::remove(stored, ignored);
        return failure(e.what());
    }
}

}  // namespace meshval
