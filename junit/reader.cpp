// The JUnit reader on expat, for files from outside: a document type
// declaration is refused as soon as it starts, so no DTD is read and no
// entity but the five of XML itself can be named (an unknown one is an XML
// error); expat never opens a file or the network of itself, and no handler
// for external entities is set that could. Size is checked before parsing,
// depth and the number of cases as elements open, so a hostile file costs at
// most one pass over at most junit_limits::file_bytes.
#include <expat.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <type_traits>

#include "junit/junit.h"
#include "text_bounds.h"

namespace meshval {

namespace {

using namespace std::string_view_literals;

// Host and timestamp as they apply to the suite's testcases, inherited values already filled in.
struct Suite {
    std::string name, host, timestamp;
};

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_white(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white(text.back())) text.remove_suffix(1);
    return text;
}

// The value of attribute `name`, if the element has it.
std::optional<std::string_view> attribute(const XML_Char** attributes, std::string_view name) {
    // expat passes names and values alternately, ended by a null pointer.
    for (const XML_Char** a = attributes; a[0]; a += 2)
        if (name == a[0]) return std::string_view(a[1]);
    return std::nullopt;
}

// An attribute's value as kept: trimmed and bounded; empty when absent.
std::string kept_attribute(const XML_Char** attributes, std::string_view name,
                           std::size_t bound = junit_limits::label_bytes) {
    // Trimmed before it is bounded, so leading white space uses up none of the bound. An absent
    // attribute and a blank one give the same empty string.
    auto value = attribute(attributes, name);
    return value ? bounded(trimmed(*value), bound) : std::string();
}

// How strongly an outcome counts when a testcase has several; the enum's own order differs, with
// failed before skipped.
int rank(JunitOutcome outcome) {
    switch (outcome) {
    case JunitOutcome::passed: return 0;
    case JunitOutcome::skipped: return 1;
    case JunitOutcome::failed: return 2;
    }
    return 0;
}

// Where the text of the open element goes, if anywhere.
enum class Capture { none, message, property };
// The properties a testcase is read for.
enum class Property { test_id, case_id, status, tester, notes };

// The state of one parse. start() and end() keep the depth and use it to tell a testcase's own
// children from deeper elements; text() gathers characters only while a capture is open. A
// testcase is built in `case_` and joins `file` when its element closes.
class Reader {
public:
    explicit Reader(XML_Parser parser) : parser_(parser) {}

    JunitFile file;
    // Set rather than thrown, because the handlers run inside expat's C code; read_junit throws it
    // once XML_Parse has returned.
    std::optional<JunitRefused> refused;

    void start(std::string_view element, const XML_Char** attributes) {
        // expat may still deliver a callback or two after XML_StopParser, such as the end of an
        // empty element, so each handler checks this first.
        if (refused) return;
        if (++depth_ > junit_limits::depth) return refuse(JunitProblem::too_deep);
        if (depth_ == 1 && element != "testsuites"sv && element != "testsuite"sv)
            return refuse(JunitProblem::not_junit, bounded(element, junit_limits::label_bytes));
        // Outside a testcase, suites and cases are recognised at any depth; inside one, neither
        // is, so testcases never nest.
        if (!case_depth_) {
            if (element == "testsuite"sv) start_suite(attributes);
            else if (element == "testcase"sv) start_case(attributes);
            return;
        }
        // Only direct children of the testcase set its outcome; a `failure` nested deeper, say
        // within system-out, is ignored.
        if (depth_ == case_depth_ + 1) {
            if (element == "failure"sv || element == "error"sv) start_outcome(JunitOutcome::failed, attributes);
            else if (element == "skipped"sv) start_outcome(JunitOutcome::skipped, attributes);
            else if (element == "properties"sv) in_properties_ = true;
        } else if (depth_ == case_depth_ + 2 && in_properties_ && element == "property"sv) {
            start_property(attributes);
        }
    }

    void end() {
        if (refused) return;
        // Comes first because it writes into `case_`, which is moved away below. Comparing depths
        // keeps the capture open when an element nested in the captured one closes.
        if (capture_ != Capture::none && depth_ == capture_depth_) end_capture();
        if (case_depth_) {
            if (depth_ == case_depth_ + 1) in_properties_ = false;
            if (depth_ == case_depth_) {
                file.cases.push_back(std::move(case_));
                case_depth_ = 0;
            }
        } else if (!suite_depths_.empty() && suite_depths_.back() == depth_) {
            suites_.pop_back();
            suite_depths_.pop_back();
        }
        // Last, since the comparisons above need the depth of the element now closing.
        --depth_;
    }

    // expat may hand over one run of text in several pieces, so they are gathered until the
    // element ends.
    void text(std::string_view piece) {
        if (refused || capture_ == Capture::none) return;
        collect(captured_, piece, capture_bound());
    }

    void refuse(JunitProblem kind, std::string detail = {}) {
        // expat counts lines from 1 but columns from 0, hence the added one.
        refused.emplace(kind, XML_GetCurrentLineNumber(parser_), XML_GetCurrentColumnNumber(parser_) + 1,
                        std::move(detail));
        // XML_FALSE makes the stop final: XML_Parse returns an error, and read_junit then finds
        // `refused` set.
        XML_StopParser(parser_, XML_FALSE);
    }

private:
    void start_suite(const XML_Char** attributes) {
        Suite suite{kept_attribute(attributes, "name"), kept_attribute(attributes, "hostname"),
                    kept_attribute(attributes, "timestamp")};
        if (!suites_.empty()) {
            // Looking one level up is enough, as the enclosing suite has already inherited from
            // its own. The name is not inherited.
            if (suite.host.empty()) suite.host = suites_.back().host;
            if (suite.timestamp.empty()) suite.timestamp = suites_.back().timestamp;
        }
        suites_.push_back(std::move(suite));
        suite_depths_.push_back(depth_);
    }

    void start_case(const XML_Char** attributes) {
        // A case is added to the file when it closes, so the 5,000th still passes and the 5,001st
        // is refused as it opens.
        if (file.cases.size() == junit_limits::cases) return refuse(JunitProblem::too_many_cases);
        case_ = JunitCase{};
        case_.name = kept_attribute(attributes, "name");
        case_.line = XML_GetCurrentLineNumber(parser_);
        if (!suites_.empty()) {
            case_.suite = suites_.back().name;
            case_.host = suites_.back().host;
            case_.timestamp = suites_.back().timestamp;
        }
        case_depth_ = depth_;
        in_properties_ = false;
        test_ids_.clear();
        case_ids_.clear();
    }

    // The first failure or error decides, else the first skip.
    void start_outcome(JunitOutcome outcome, const XML_Char** attributes) {
        // Only a stronger outcome replaces the current one. A skip (1) followed by a failure (2)
        // becomes that failure, message included; a later error (2) changes nothing.
        if (rank(outcome) <= rank(case_.outcome)) return;
        case_.outcome = outcome;
        case_.message = kept_attribute(attributes, "message", junit_limits::message_bytes);
        if (case_.message.empty()) begin_capture(Capture::message);
    }

    void start_property(const XML_Char** attributes) {
        auto name = attribute(attributes, "name");
        if (!name) return;
        std::string_view key = trimmed(*name);
        if (key == "test_id"sv || key == "case_id"sv) property_ = key == "test_id"sv ? Property::test_id : Property::case_id;
        else if (key == "status"sv) property_ = Property::status;
        else if (key == "tester"sv) property_ = Property::tester;
        else if (key == "notes"sv) property_ = Property::notes;
        else return;
        // A `value` attribute is used even when empty, which is how an empty status gets through
        // to the plan; the element's text is read only without one.
        if (auto value = attribute(attributes, "value")) add_property(*value);
        else begin_capture(Capture::property);
    }

    void begin_capture(Capture what) {
        capture_ = what;
        capture_depth_ = depth_;
        captured_.clear();
    }

    std::size_t capture_bound() const {
        // With no capture open, as when a property comes from its `value` attribute, the bound is
        // chosen by the property.
        if (capture_ == Capture::message) return junit_limits::message_bytes;
        return property_ == Property::notes ? junit_limits::notes_bytes : junit_limits::label_bytes;
    }

    void end_capture() {
        // The bound depends on `capture_`, so it is read before the reset below. Property text is
        // passed on untrimmed, as add_property treats ids and the other properties differently.
        if (capture_ == Capture::message) case_.message = bounded(trimmed(captured_), capture_bound());
        else add_property(captured_);
        capture_ = Capture::none;
        captured_.clear();
    }

    // Ids are trimmed; a status, tester or notes is kept as written, the first of each.
    void add_property(std::string_view value) {
        std::optional<std::string>* own = property_ == Property::status   ? &case_.status
                                          : property_ == Property::tester ? &case_.tester
                                          : property_ == Property::notes  ? &case_.notes
                                                                          : nullptr;
        if (own) {
            // The first one stands even if it is empty, because the optional is then set.
            if (!*own) *own = bounded(value, capture_bound());
            return;
        }
        add_named_id(bounded(trimmed(value), junit_limits::label_bytes));
    }

    // test_id properties stand before case_id ones, each in file order.
    void add_named_id(std::string id) {
        (property_ == Property::test_id ? test_ids_ : case_ids_).push_back(std::move(id));
        // Rebuilt on each addition, so a test_id that follows a case_id in the file still ends up
        // before it.
        case_.named_ids = test_ids_;
        case_.named_ids.insert(case_.named_ids.end(), case_ids_.begin(), case_ids_.end());
    }

    // Not owned: read_junit holds the parser and frees it.
    XML_Parser parser_;
    std::size_t depth_ = 0;
    std::vector<Suite> suites_;
    std::vector<std::size_t> suite_depths_;
    std::size_t case_depth_ = 0;   // 0: outside any testcase
    // Valid from start_case until end() moves it into the file.
    JunitCase case_;
    bool in_properties_ = false;
    Property property_ = Property::test_id;   // the one being read
    std::vector<std::string> test_ids_, case_ids_;
    Capture capture_ = Capture::none;
    std::size_t capture_depth_ = 0;
    std::string captured_;
};

// `data` is the Reader that read_junit registered with XML_SetUserData.
Reader& reader_of(void* data) { return *static_cast<Reader*>(data); }

void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    reader_of(data).start(name, attributes);
}
void on_end(void* data, const XML_Char*) { reader_of(data).end(); }
void on_text(void* data, const XML_Char* text, int length) {
    // expat's text is not null-terminated, so the length must go with it.
    reader_of(data).text(std::string_view(text, std::size_t(length)));
}
void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    reader_of(data).refuse(JunitProblem::doctype);
}
// Unreachable without a DTD; refused all the same should one ever get through.
void on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
               const XML_Char*, const XML_Char*) {
    reader_of(data).refuse(JunitProblem::doctype);
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

JunitFile read_junit(std::string_view xml) {
    // True for no bytes as well as for white space alone. Being first, it reports an oversized
    // file of nothing but blanks as empty.
    if (std::all_of(xml.begin(), xml.end(), is_white)) throw JunitRefused(JunitProblem::empty, 0, 0);
    // Also keeps the size within int for XML_Parse below: 16 MiB is 16,777,216.
    if (xml.size() > junit_limits::file_bytes) throw JunitRefused(JunitProblem::too_large, 0, 0);

    // With no encoding given, expat goes by the document itself.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreate(nullptr));
    if (!parser) throw std::bad_alloc();
    Reader reader(parser.get());
    XML_SetUserData(parser.get(), &reader);
    XML_SetElementHandler(parser.get(), on_start, on_end);
    XML_SetCharacterDataHandler(parser.get(), on_text);
    XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
    XML_SetEntityDeclHandler(parser.get(), on_entity);
    XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

    // The whole text goes in one call marked final, so a file cut off in the middle is an error.
    if (XML_Parse(parser.get(), xml.data(), int(xml.size()), XML_TRUE) != XML_STATUS_OK) {
        // Checked first, because a stop by refuse() also makes XML_Parse fail and would otherwise
        // be reported as not_xml.
        if (reader.refused) throw std::move(*reader.refused);
        throw JunitRefused(JunitProblem::not_xml, XML_GetCurrentLineNumber(parser.get()),
                           XML_GetCurrentColumnNumber(parser.get()) + 1,
                           XML_ErrorString(XML_GetErrorCode(parser.get())));
    }
    return std::move(reader.file);
}

}  // namespace meshval
