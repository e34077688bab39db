// Replies written as text: load-results', and objects of pieces written as text.
#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/wire.h"
#include "values.h"

namespace meshval {

namespace {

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

// A member's name and its colon; the names are the wire's own, with nothing to escape.
void append_name(std::string& out, std::string_view name) {
    out += '"';
    out += name;
    out += "\":";
}

// A result's members in the order a tree of them is dumped (by name), each
// with the text before its value, made once: `{"notes":`, `,"status":`, ...
struct ResultMember {
    const char* name;
    Value Result::*value;
    std::string before;
};

const std::vector<ResultMember>& result_members() {
    static const std::vector<ResultMember> members = [] {
        std::vector<ResultMember> list = {{field::notes, &Result::notes, {}}, {field::status, &Result::status, {}},
                                          {field::tester, &Result::tester, {}}, {field::timestamp, &Result::timestamp, {}}};
        for (auto& member : list) {
            member.before = &member == &list.front() ? "{" : ",";
            append_name(member.before, member.name);
        }
        return list;
    }();
    return members;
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
        std::string stage_key = json_key(stage.stage_id, field::stage_id);
        for (const auto& test : stage.tests)
            entries.push_back({{stage_key, json_key(test.test_id, field::test_id)}, &test.result});
    }
    keep_last_by_key(entries);
    const auto& members = result_members();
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
        const Result& result = *entries[i].result;
        append_string(out, test_key);
        out += ':';
        for (const auto& member : members) {
            out += member.before;
            append_value(out, result.*member.value, member.name);
        }
        out += '}';
    }
    if (!entries.empty()) out += '}';
    out += '}';
}

}  // namespace

std::string object_text(std::vector<std::pair<std::string_view, std::string_view>> members) {
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::size_t size = 2;
    for (const auto& [name, value] : members) size += name.size() + value.size() + 4;
    std::string out = "{";
    out.reserve(size);
    for (const auto& [name, value] : members) {
        if (out.size() > 1) out += ',';
        append_string(out, name);
        out += ':';
        out += value;
    }
    out += '}';
    return out;
}

// The members in the order a tree of them is dumped: by name.
std::string load_results_text(const Session& session) {
    std::string out = "{";
    append_name(out, field::project_info);
    append_project(out, session.project);
    out += ',';
    append_name(out, field::success);
    out += "true,";
    append_name(out, field::test_results);
    append_results(out, session.results);
    out += '}';
    return out;
}

}  // namespace meshval
