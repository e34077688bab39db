// JUnit files for the suites that read them: small builders, and the
// broken and hostile files every reader of outside input must refuse.
#pragma once

#include <string>
#include <vector>

#include "junit/junit.h"

namespace meshval::testing {

// Joins the pieces as raw text, so nothing is escaped and attributes must start with a space to
// stand clear of the tag name. The default name and host are what the expected "Imported from
// JUnit" notes are built on.
inline std::string suite_of(const std::string& cases,
                            const std::string& attributes = R"( name="rig" hostname="rig-7")") {
    return "<?xml version=\"1.0\"?>\n<testsuites><testsuite" + attributes + ">\n" + cases +
           "</testsuite></testsuites>\n";
}

// The name and body go in unescaped, which lets a case plant markup or an entity such as &nbsp; in
// the attribute. An empty body gives a self-closed element.
inline std::string testcase(const std::string& name, const std::string& body = "") {
    return "<testcase name=\"" + name + "\"" + (body.empty() ? "/>\n" : ">" + body + "</testcase>\n");
}

// Makes a complete properties block, so a testcase that needs two properties in one block has to
// spell it out itself.
inline std::string with_property(const std::string& key, const std::string& value) {
    return "<properties><property name=\"" + key + "\" value=\"" + value + "\"/></properties>";
}

// The label names the row in a failing test; kind and words are checked separately, the words as a
// substring of the refusal's text.
struct RefusedFile {
    std::string what, xml;
    JunitProblem kind;
    std::string words;   // in the client's text
};

inline std::vector<RefusedFile> refused_files() {
    // Every tag is closed, so depth is the one thing wrong: 50 suites inside the root against a
    // limit of 32.
    std::string deep;
    for (int i = 0; i < 50; ++i) deep += "<testsuite>";
    for (int i = 0; i < 50; ++i) deep += "</testsuite>";
    std::string many;
    // The <= makes one testcase more than the limit allows.
    for (std::size_t i = 0; i <= junit_limits::cases; ++i) many += "<testcase name=\"c\"/>";
    // The output text alone fills the byte limit, so the markup around it takes the file over.
    std::string large = suite_of(testcase("1.0 boot", "<system-out>" + std::string(junit_limits::file_bytes, 'x') +
                                                     "</system-out>"));
    return {
        {"an empty file", "", JunitProblem::empty, "is empty"},
        {"white space alone", " \n\t", JunitProblem::empty, "is empty"},
        {"a text file", "Build 42 passed, 3 failed\n", JunitProblem::not_xml, "not well-formed XML: syntax error"},
        {"a cut-off file", "<testsuites><testsuite name=\"a\">", JunitProblem::not_xml, "no element found"},
        {"an entity bomb",
         "<?xml version=\"1.0\"?>\n<!DOCTYPE lolz [\n <!ENTITY lol \"lol\">\n"
         " <!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n"
         " <!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">\n]>\n"
         "<testsuites><testsuite name=\"&lol3;\"/></testsuites>",
         JunitProblem::doctype, "document type declaration, which is refused: no DTD or entity declaration is read (line 2"},
        {"a DTD with an external entity",
         "<!DOCTYPE testsuites [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
         "<testsuites><testsuite name=\"&secret;\"/></testsuites>",
         JunitProblem::doctype, "no DTD or entity declaration is read"},
        {"an external DTD", "<!DOCTYPE testsuites SYSTEM \"http://127.0.0.1:9/junit.dtd\"><testsuites/>",
         JunitProblem::doctype, "refused"},
        {"an entity no DTD declares", suite_of(testcase("&nbsp;1.0")), JunitProblem::not_xml, "undefined entity"},
        {"50-deep nesting", "<testsuites>" + deep + "</testsuites>", JunitProblem::too_deep,
         "more than 32 deep (line 1, column "},
        {"a file over the limit", large, JunitProblem::too_large, "larger than 16 MiB"},
        {"too many testcases", suite_of(many), JunitProblem::too_many_cases, "more than 5000 testcases"},
        {"another root", "<html><body>results</body></html>", JunitProblem::not_junit,
         "root element is html, not testsuites or testsuite"},
    };
}

}  // namespace meshval::testing
