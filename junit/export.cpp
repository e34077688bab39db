// The session as JUnit XML, for CI servers and dashboards that read it. Each
// case carries its id as a test_id property, the name the import matches
// first, and its status word, tester, notes and time as properties of their
// own, which the import reads back exactly (an empty status: no result);
// Failed is a failure, Passed a bare testcase, anything else a skip. Every
// value is escaped, and any byte sequence XML 1.0 cannot hold (a control
// character, text that is not UTF-8) is written as U+FFFD.
#include <cstdint>
#include <map>
#include <string>

#include "files/clock.h"
#include "files/handles.h"
#include "files/kinds.h"
#include "junit/junit.h"
#include "statuses.h"

namespace meshval {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD";

// The length of the UTF-8 sequence at the start of `text` when it encodes a
// character XML 1.0 allows, else 0.
std::size_t xml_char_length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(0);
    if (lead < 0x80) return (lead >= 0x20 || lead == '\t' || lead == '\n' || lead == '\r') ? 1 : 0;
    std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || lead > 0xF4 || text.size() < length) return 0;
    std::uint32_t code = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i) & 0x3F);
    }
    constexpr std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF) return 0;
    if ((code >= 0xD800 && code <= 0xDFFF) || code == 0xFFFE || code == 0xFFFF) return 0;
    return length;
}

// Character data, or with `attribute` an attribute value in double quotes
// whose white space survives reading.
void append_escaped(std::string& out, std::string_view text, bool attribute) {
    while (!text.empty()) {
        std::size_t length = xml_char_length(text);
        if (length == 0) {
            out += replacement;
            text.remove_prefix(1);
            continue;
        }
        switch (text.front()) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\n': out += attribute ? "&#10;" : "\n"; break;
        case '\t': out += attribute ? "&#9;" : "\t"; break;
        default: out.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
}

void append_attribute(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += "=\"";
    append_escaped(out, value, true);
    out += '"';
}

struct Counts {
    std::size_t tests = 0, failures = 0, skipped = 0;
};

void append_counts(std::string& out, const Counts& counts, std::string_view timestamp) {
    append_attribute(out, "tests", std::to_string(counts.tests));
    append_attribute(out, "failures", std::to_string(counts.failures));
    append_attribute(out, "errors", "0");
    append_attribute(out, "skipped", std::to_string(counts.skipped));
    append_attribute(out, "timestamp", timestamp);
}

std::string status_text(const Result* result) {
    return result && !is_null(result->status) ? display_text(result->status) : std::string();
}

void count(Counts& counts, const std::string& status) {
    ++counts.tests;
    if (status == status_word::failed) ++counts.failures;
    else if (status != status_word::passed) ++counts.skipped;
}

void append_property(std::string& out, std::string_view name, std::string_view value) {
    out += "        <property";
    append_attribute(out, "name", name);
    append_attribute(out, "value", value);
    out += "/>\n";
}

void append_case(std::string& out, const Stage& stage, const TestCase& test_case, const Result* result) {
    const std::string status = status_text(result);
    const std::string notes = result && !is_null(result->notes) ? display_text(result->notes) : std::string();
    out += "    <testcase";
    append_attribute(out, "name", test_case.id + " " + test_case.description);
    append_attribute(out, "classname", stage.name);
    out += ">\n      <properties>\n";
    append_property(out, "test_id", test_case.id);
    if (result) {
        if (!status.empty()) append_property(out, "status", status);
        if (!is_null(result->tester)) append_property(out, "tester", display_text(result->tester));
        if (!is_null(result->notes)) append_property(out, "notes", notes);
        if (!is_null(result->timestamp)) append_property(out, "recorded", display_text(result->timestamp));
    } else {
        append_property(out, "status", "");   // read back as no result, not as a skip
    }
    out += "      </properties>\n";
    if (status == status_word::passed) {
        if (!notes.empty()) {
            out += "      <system-out>";
            append_escaped(out, notes, false);
            out += "</system-out>\n";
        }
    } else {
        out += status == status_word::failed ? "      <failure" : "      <skipped";
        append_attribute(out, "message", !notes.empty() ? notes : !status.empty() ? status : "No result recorded");
        if (!status.empty()) append_attribute(out, "type", status);
        out += "/>\n";
    }
    out += "    </testcase>\n";
}

}  // namespace

void write_junit(const ProjectInfo& project, const ResultsMap& results, const Catalog& catalog,
                 std::string_view generated, const XmlWriter& write) {
    const auto recorded = results_by_case(results);
    auto result_of = [&](int stage, const TestCase& test_case) -> const Result* {
        auto it = recorded.find(CaseKey{stage, test_case.id});
        return it == recorded.end() ? nullptr : it->second;
    };
    std::map<int, Counts> stage_counts;
    Counts total;
    for (const Stage& stage : catalog.stages) {
        auto cases = catalog.test_cases.find(stage.id);
        if (cases == catalog.test_cases.end()) continue;
        for (const TestCase& test_case : cases->second) {
            std::string status = status_text(result_of(stage.id, test_case));
            count(stage_counts[stage.id], status);
            count(total, status);
        }
    }

    // Handed on a case at a time once a mebibyte has gathered, so that a
    // session of long notes never sits whole in memory.
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites";
    auto project_name = project.find("project_name");
    if (project_name != project.end() && !is_null(project_name->second))
        append_attribute(out, "name", display_text(project_name->second));
    append_counts(out, total, generated);
    out += ">\n";
    for (const Stage& stage : catalog.stages) {
        out += "  <testsuite";
        append_attribute(out, "name", stage.name);
        append_attribute(out, "id", std::to_string(stage.id));
        append_counts(out, stage_counts[stage.id], generated);
        out += ">\n";
        if (auto cases = catalog.test_cases.find(stage.id); cases != catalog.test_cases.end())
            for (const TestCase& test_case : cases->second) {
                append_case(out, stage, test_case, result_of(stage.id, test_case));
                if (out.size() >= (std::size_t(1) << 20)) {
                    write(out);
                    out.clear();
                }
            }
        out += "  </testsuite>\n";
    }
    out += "</testsuites>\n";
    write(out);
}

fs::path write_junit_file(const Workspace& workspace, const fs::path& session, const LockWait& wait) {
    Session contents = read_session(session, wait);
    std::string generated = display_time();
    generated[generated.find(' ')] = 'T';
    // Written without a name first, as the reports are: a failed write leaves no file.
    PendingFile file(workspace);
    write_junit(by_display_name(contents.project), contents.results, load_test_structure(), generated,
                [&file](std::string_view piece) { file.write(piece); });
    return file.publish(junit_prefix, ".xml");
}

}  // namespace meshval
