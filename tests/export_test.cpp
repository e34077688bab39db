// Report export and the download route: how a format names the report, what
// is refused without writing anything, and which files the download serves.
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include "store/store.h"
#include "support.h"

namespace meshval::testing {
namespace {

// Each CSV record ends in a carriage return and a line feed, the header included. Both constants
// are compared byte for byte, so a change to a column name or to the width of the rule shows up
// here.
const std::string kCsvHeader = "Stage ID,Test ID,Description,Priority,Status,Notes,Tester,Timestamp\r\n";
const std::string kTextTitle = std::string(80, '=') + "\nMESH NETWORK VALIDATION TEST REPORT\n";

// The qualified call reaches the shared helper. Without it the name would find this very function,
// since a path converts to a string, and the call would recurse without end.
fs::path session_file(const std::string& name) { return testing::session_file(temp_dir() / name); }

class Export : public HttpTest {
protected:
    nlohmann::json export_report(const nlohmann::json& body) const { return post("/api/export-report", body); }

    // The name goes into the URL as given, so a slash in it adds a path component. The tests below
    // use this to send nested and climbing names.
    httplib::Result download(const std::string& name) const {
        return client().Get(("/api/download-report/" + name).c_str());
    }
};

// The format does two separate jobs: it becomes the file's extension, and it picks the layout.
// "CSV" therefore gives a file ending in .CSV that holds the text layout, and values that are not
// strings lend their JSON text, so 7 ends the name in .7 and null in .null.
TEST_F(Export, FormatNamesTheFileAndOnlyLowerCaseCsvSelectsTheCsvLayout) {
    const std::string db_path = new_session({{"project_name", "Rooftop mesh"}});
    // The format as JSON text, so that numbers beyond 64 bits can be sent too.
    struct Case { std::optional<std::string> format; std::string extension; bool csv; };
    // The extension expected for the last number keeps all 30 digits. A JSON library that reads it
    // as a double would lose most of them, which is what this case guards against.
    const std::vector<Case> cases = {
        {std::nullopt, "txt", false},
        {R"("csv")", "csv", true},
        {R"("CSV")", "CSV", false},
        {R"("md")", "md", false},
        {R"("")", "", false},
        {"null", "null", false},
        {"7", "7", false},
        {"true", "true", false},
        {"123456789012345678901234567890", "123456789012345678901234567890", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format.value_or("absent"));
        // The body is put together as text because a JSON object built here could not hold the
        // long number exactly. Only the path is escaped through the library. The closing brace is
        // added when the body is sent, after the optional format.
        std::string body = R"({"db_path": )" + nlohmann::json(db_path).dump();
        if (c.format) body += R"(, "format": )" + *c.format;
        auto res = client().Post("/api/export-report", body + "}", "application/json");
        ASSERT_TRUE(res);
        auto reply = nlohmann::json::parse(res->body);
        ASSERT_EQ(reply["success"], true) << reply;
        const std::string name = reply["report_path"];
        // The extension is pasted into the pattern unescaped, which works because no case holds a
        // character special to a regular expression. A new case with a dot or a plus sign would
        // need escaping.
        EXPECT_TRUE(std::regex_match(name, std::regex("mesh_report_[0-9]{14}\\." + c.extension))) << name;

        // A fresh session: the text layout counts nothing, the CSV holds its header alone.
        const std::string content = read_file(temp_dir() / name);
        if (c.csv) {
            EXPECT_EQ(content, kCsvHeader);
        } else {
            // Searching backwards from position 0 can match only at the start, so this checks for
            // a prefix.
            EXPECT_EQ(content.rfind(kTextTitle, 0), 0u) << content.substr(0, 200);
            EXPECT_NE(content.find("Project: Rooftop mesh\n"), std::string::npos);
            // All five stage headings must appear although the session has no results yet.
            for (int stage = 1; stage <= 5; ++stage)
                EXPECT_NE(content.find("\nSTAGE " + std::to_string(stage) + ": "), std::string::npos);
            // The leading line break ties the overall total to the start of a line. The check
            // after it looks for the indented total under a stage's summary, which must be missing
            // while no stage has results.
            EXPECT_NE(content.find("\nTotal Tests: 0\n"), std::string::npos);
            EXPECT_EQ(content.find("Summary:\n  Total Tests:"), std::string::npos);
        }
    }
}

TEST_F(Export, RefusedRequestsWriteNothing) {
    // The session is made before the directory is listed, so its own file is part of the expected
    // state.
    const std::string db_path = session_file("mesh_test_refused.db").string();
    const std::string dir = fs::canonical(temp_dir()).string();
    const auto before = temp_dir_entries();

    struct Case { nlohmann::json body; std::string error; };
    // The first six bodies name a good session, so only the format can be at fault: a slash, a
    // backslash, a zero byte, or a list or object. The explicit length 3 keeps the zero byte and
    // the b after it, where a plain literal would end at the a. The other five fail on the path:
    // absent, empty, null, naming no file, or outside the directory.
    const std::vector<Case> cases = {
        {{{"db_path", db_path}, {"format", "x/report.txt"}}, "Invalid report format"},
        {{{"db_path", db_path}, {"format", "a\\b"}}, "Invalid report format"},
        {{{"db_path", db_path}, {"format", std::string("a\0b", 3)}}, "Invalid report format"},
        {{{"db_path", db_path}, {"format", "txt/"}}, "Invalid report format"},
        {{{"db_path", db_path}, {"format", nlohmann::json::array()}}, "Invalid report format"},
        {{{"db_path", db_path}, {"format", nlohmann::json::object()}}, "Invalid report format"},
        {{{"format", "txt"}}, "Invalid database path"},
        {{{"db_path", ""}}, "Invalid database path"},
        {{{"db_path", nullptr}}, "Invalid database path"},
        {{{"db_path", dir + "/mesh_test_missing.db"}}, "Invalid database path"},
        {{{"db_path", "/etc/passwd"}}, "Invalid database path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        auto reply = export_report(c.body);
        EXPECT_EQ(reply["success"], false);
        EXPECT_EQ(reply["error"], c.error);
    }
    // A name too long for the file system fails at publishing, after the report was rendered.
    auto too_long = export_report({{"db_path", db_path}, {"format", std::string(300, 'x')}});
    // The name would be 12 characters of prefix, 14 digits, a dot and 300 more characters, 327 in
    // all, while Linux file systems commonly stop at 255 bytes.
    EXPECT_EQ(too_long["success"], false);
    EXPECT_FALSE(too_long["error"].get<std::string>().empty());

    // One comparison covers all the requests above, so a leftover from any of them, a half-made
    // report included, fails the test.
    EXPECT_EQ(temp_dir_entries(), before);
}

// Both sources lie directly in the temporary directory, so they get past the path check and fail
// only once the engine reads them.
TEST_F(Export, ASourceThatIsNoSessionGetsTheEnginesMessageAndNoReport) {
    const std::string db_path = session_file("mesh_test_source.db").string();
    // This export has to succeed, because its text report then serves as the source that is no
    // database.
    auto earlier = export_report({{"db_path", db_path}});
    ASSERT_EQ(earlier["success"], true) << earlier;
    // SQLite takes an empty file for a database without tables, so this one opens and fails at the
    // first query instead.
    write_file(temp_dir() / "mesh_test_tableless.db", "");
    const auto before = temp_dir_entries();

    struct Case { std::string source, error; };
    const std::vector<Case> cases = {
        {earlier["report_path"], "file is not a database"},
        {"mesh_test_tableless.db", "no such table: project_info"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto reply = export_report({{"db_path", (temp_dir() / c.source).string()}});
        EXPECT_EQ(reply["success"], false);
        // The engine's wording is looked for inside the message, so text around it does not
        // matter.
        EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << reply;
    }
    EXPECT_EQ(temp_dir_entries(), before);
}

TEST_F(Export, TwoExportsInOneSecondGetTwoFilesEachWithItsOwnContent) {
    const std::string db_path = session_file("mesh_test_twice.db").string();
    // File names carry a stamp of whole seconds. Starting at the beginning of a second makes it
    // likely that both exports want the same name, which is the case under test.
    wait_for_fresh_second();
    auto first = export_report({{"db_path", db_path}, {"format", "csv"}});
    // The result saved between the exports makes their contents differ, so a mix-up of the two
    // files can be seen.
    auto saved = post("/api/save-test", {{"db_path", db_path}, {"stage_id", 1}, {"test_id", "1.1"},
                                         {"status", "Passed"}, {"tester", "lab-a"}});
    auto second = export_report({{"db_path", db_path}, {"format", "csv"}});
    ASSERT_EQ(first["success"], true) << first;
    ASSERT_EQ(saved["success"], true) << saved;
    ASSERT_EQ(second["success"], true) << second;

    EXPECT_NE(first["report_path"], second["report_path"]);
    // The first file is read only after the second export has finished. Had that export replaced
    // it, the saved row would show up here.
    EXPECT_EQ(read_file(temp_dir() / first["report_path"].get<std::string>()), kCsvHeader);
    const std::string later = read_file(temp_dir() / second["report_path"].get<std::string>());
    // Right after the header comes the saved row, stage 1 and test 1.1. The rest of the row holds
    // a timestamp and is not compared.
    EXPECT_EQ(later.rfind(kCsvHeader + "1,1.1,", 0), 0u) << later;
}

TEST_F(Export, DownloadSendsTheFileBytesAsAnAttachmentByItsFinalPathComponent) {
    const std::string db_path = session_file("mesh_test_download.db").string();
    // The notes hold a comma, quotes, a line break and the tester a non-ASCII letter, so a
    // download that altered line ends or encoding would no longer match the file.
    post("/api/save-test", {{"db_path", db_path}, {"stage_id", 2}, {"test_id", "2.1"},
                            {"status", "Failed"}, {"notes", "Ausfall, \"laut\"\nzweite Zeile"},
                            {"tester", "Prüflabor"}});
    auto text = export_report({{"db_path", db_path}});
    auto csv = export_report({{"db_path", db_path}, {"format", "csv"}});
    ASSERT_EQ(text["success"], true) << text;
    ASSERT_EQ(csv["success"], true) << csv;
    // These two are written by hand to get an extension without a type of its own, and a name
    // without any extension.
    write_file(temp_dir() / "mesh_report_notes.md", "# notes\n");
    write_file(temp_dir() / "uploaded_db_plain", "raw");

    struct Case { std::string request, file, content_type; };
    // The type follows the extension, and whatever is not .txt, .csv or .db goes out as
    // application/octet-stream. In the second case the leading a/b/ is dropped, and the attachment
    // name holds the last component alone.
    const std::vector<Case> cases = {
        {text["report_path"], text["report_path"], "text/plain; charset=utf-8"},
        {"a/b/" + text["report_path"].get<std::string>(), text["report_path"], "text/plain; charset=utf-8"},
        {csv["report_path"], csv["report_path"], "text/csv; charset=utf-8"},
        {"mesh_test_download.db", "mesh_test_download.db", "application/vnd.sqlite3"},
        {"mesh_report_notes.md", "mesh_report_notes.md", "application/octet-stream"},
        {"uploaded_db_plain", "uploaded_db_plain", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        auto res = download(c.request);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->body, read_file(temp_dir() / c.file));
        EXPECT_EQ(res->get_header_value("Content-Type"), c.content_type);
        EXPECT_EQ(res->get_header_value("Content-Disposition"), "attachment; filename=\"" + c.file + "\"");

        // A HEAD request must give the same status and type as the GET, without the body.
        auto head = client().Head(("/api/download-report/" + c.request).c_str());
        ASSERT_TRUE(head);
        EXPECT_EQ(head->status, 200);
        EXPECT_TRUE(head->body.empty());
        EXPECT_EQ(head->get_header_value("Content-Type"), c.content_type);
    }
}

TEST_F(Export, DownloadServesNothingButTheServicesOwnRegularFiles) {
    const fs::path dir = temp_dir();
    write_file(dir / "secret.txt", "not ours");
    fs::create_directories(dir / "sub");
    write_file(dir / "sub" / "mesh_report_nested.txt", "one level down");
    fs::create_directories(dir / "mesh_report_folder.txt");
    // A run before this one may have left the pipe, and mkfifo fails on a name that exists.
    fs::remove(dir / "mesh_report_pipe.txt");
    ASSERT_EQ(::mkfifo((dir / "mesh_report_pipe.txt").c_str(), 0644), 0);   // opening one could block
    fs::remove(dir / "mesh_report_link.txt");
    // The link has an acceptable name and leads to a readable regular file, so only a check on the
    // link itself can refuse it.
    fs::create_symlink(fs::canonical(dir / "sub" / "mesh_report_nested.txt"), dir / "mesh_report_link.txt");

    // Since only the last component counts, sub/mesh_report_nested.txt asks for a file of that
    // name in the directory itself, where there is none. The folder and the pipe exist under
    // fitting names but are not regular files, and a/ leaves an empty last component.
    for (std::string request : {"secret.txt", "a/b/secret.txt", "..%2Fsecret.txt", "mesh_report_link.txt",
                                "sub/mesh_report_nested.txt", "mesh_report_folder.txt", "mesh_report_pipe.txt",
                                "sub/../mesh_report_nested.txt", "mesh_report_missing.txt", "mesh_report_",
                                "a/"}) {
        SCOPED_TRACE(request);
        auto res = download(request);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        // A refusal must not carry the contents of the nested file or of secret.txt in its body
        // either.
        EXPECT_EQ(res->body.find("one level down"), std::string::npos);
        EXPECT_EQ(res->body.find("not ours"), std::string::npos);
    }
    // The service goes on serving.
    EXPECT_EQ(client().Get("/api/test-structure")->status, 200);
}

}  // namespace
}  // namespace meshval::testing
