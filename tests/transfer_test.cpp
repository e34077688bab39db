// Whole session files in and out: what an upload must be to become a
// session, that a refused or broken upload leaves nothing behind, and that a
// copy is the session's bytes and times even while testers keep saving.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include "raw_client.h"
#include "api/handlers.h"
#include "store/store.h"
#include "support.h"

namespace meshval::testing {
namespace {

// Three rows in one INSERT, with project_rows' defaults "Rooftop mesh" and "Prüflabor" and the
// date 2025-03-04. Tests compare loaded projects with these values, so a changed default must
// change there too.
const std::string kProjectRows = project_rows();
const char kOneResult[] =
    "INSERT INTO test_results (stage_id, test_id, status, notes, tester, timestamp) "
    "VALUES (1, '1.1', 'Passed', 'ok', 'lab-a', '2025-03-04 10:00:00');";


// For database_bytes, which starts from an empty file. session_file runs init_db first, so SQL
// given to it must leave these tables out: creating them a second time would fail.
const std::string kSessionSchema =
    "CREATE TABLE project_info (name TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE test_results (id INTEGER PRIMARY KEY AUTOINCREMENT, stage_id INTEGER, test_id TEXT,"
    " status TEXT, notes TEXT, tester TEXT, timestamp TEXT);";

// Passes the request on as it stands over a connection of its own. The caller writes the headers,
// length and body, which lets tests send forms an HTTP client library would not produce.
std::string raw_exchange(int port, const std::string& request) {
    RawConnection connection(port);
    connection.send(request);
    return connection.reply();
}

// Files this process holds open without a name: bytes still in flight.
int unnamed_open_files() {
    int count = 0;
    // The server runs inside the test process, so its descriptors are listed here next to the
    // test's own.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // Server threads may close a descriptor between the listing and this call; the error code
        // turns that into a skipped entry instead of an exception. Linux ends the link's target
        // with " (deleted)" once the file has no name.
        std::string target = fs::read_symlink(entry.path(), ec).string();
        if (!ec && target.find(" (deleted)") != std::string::npos) ++count;
    }
    return count;
}

// Everything from the delimiter up to the blank line, so the file's bytes must follow directly.
// The file name goes in unescaped. With the boundary "b0undary" the first line takes 12 bytes: two
// dashes, eight characters and the line break.
std::string multipart_head(const std::string& boundary, const std::string& filename) {
    return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

// content_length counts the body alone, part headers and closing boundary included. Neither it nor
// the boundary is checked against the body, so a caller can announce more than it sends or name a
// boundary the body lacks.
std::string upload_request(std::size_t content_length, const std::string& boundary) {
    return "POST /api/upload-db HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=" +
           boundary + "\r\nContent-Length: " + std::to_string(content_length) + "\r\nConnection: close\r\n\r\n";
}

// Compares blocks of 64 KiB, so large files are never held whole. A file of 100,000 bytes gives
// reads of 65,536 and 34,464; the short one ends the loop after its bytes are compared. Files of
// different length differ in some block's count.
bool same_bytes(const fs::path& a, const fs::path& b) {
    std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
    std::vector<char> x(1 << 16), y(1 << 16);
    while (left && right) {
        left.read(x.data(), std::streamsize(x.size()));
        right.read(y.data(), std::streamsize(y.size()));
        if (left.gcount() != right.gcount() || !std::equal(x.begin(), x.begin() + left.gcount(), y.begin()))
            return false;
    }
    // A stream that failed to open also ends the loop, but without reaching end of file, so a
    // missing file does not count as equal.
    return left.eof() && right.eof();
}

// The tests share one server and one temporary directory, and files made by earlier tests may
// still be there. They therefore compare listings taken before and after instead of expecting an
// empty directory.
class Transfer : public HttpTest {
protected:
    // A refusal of the file also arrives with status 200 and is told by "success" in the reply.
    // Tests that expect 400 or 413 post by other means.
    nlohmann::json upload(const httplib::MultipartFormDataItems& items) const {
        auto res = client().Post("/api/upload-db", items);
        if (!res) throw std::runtime_error("no reply from upload-db");
        EXPECT_EQ(res->status, 200) << res->body;
        return nlohmann::json::parse(res->body);
    }
    // Takes JSON instead of a string so that a test can send null as the path.
    nlohmann::json save_db(const nlohmann::json& db_path) const { return post("/api/save-db", {{"db_path", db_path}}); }
    int port() const { return server_->port(); }
};

TEST_F(Transfer, RefusedUploadsLeaveNoFileBehind) {
    const std::string session = database_bytes(kSessionSchema + kProjectRows);
    const std::string wal = database_bytes("PRAGMA journal_mode=WAL;" + kSessionSchema + kProjectRows);
    // Byte 18 of an SQLite header is the write version: 1 for a rollback journal, 2 for
    // write-ahead logging. Without this check the last case could pass with an ordinary database.
    ASSERT_EQ(wal[18], 2);
    const std::string text = "Project: Rooftop mesh\nnot a database at all\n";
    struct Case { std::string name; httplib::MultipartFormDataItems items; std::string error; };
    // Each expected error is a fragment looked for in the reply, so the server may put more text
    // around it.
    const std::vector<Case> cases = {
        {"form without a file part", {{"other", session, "s.db", "application/octet-stream"}}, "No file part"},
        {"file part without a file name", {{"file", session, "", "application/octet-stream"}}, "No selected file"},
        {"zero bytes", {{"file", "", "empty.db", "application/octet-stream"}}, "Invalid database file format"},
        {"plain text", {{"file", text, "notes.db", "text/plain"}}, "file is not a database"},
        {"the first part named file counts",
         {{"file", text, "a.db", ""}, {"file", session, "b.db", ""}}, "file is not a database"},
        {"one table", {{"file", database_bytes("CREATE TABLE project_info (name, value);"), "x.db", ""}},
         "Invalid database file format"},
        {"names differing in case",
         {{"file", database_bytes("CREATE TABLE Project_Info (name, value); CREATE TABLE TEST_RESULTS (id);"),
           "x.db", ""}},
         "Invalid database file format"},
        {"project_info as a view",
         {{"file", database_bytes("CREATE TABLE info (name, value); CREATE TABLE test_results (id);"
                                  "CREATE VIEW project_info AS SELECT * FROM info;"),
           "x.db", ""}},
         "Invalid database file format"},
        {"write-ahead log mode", {{"file", wal, "wal.db", ""}}, "Invalid database file format"},
    };
    // Taken after the cases are built: database_bytes creates the "scratch" folder, which is
    // itself an entry of the temporary directory and would otherwise look like a leftover.
    const auto before = temp_dir_entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = upload(c.items);
        EXPECT_EQ(reply["success"], false);
        EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << reply;
        EXPECT_EQ(temp_dir_entries(), before);
    }

    // A body that is not a form at all gets the same answer as a form lacking the file part.
    auto json = client().Post("/api/upload-db", R"({"file": "x"})", "application/json");
    ASSERT_TRUE(json);
    EXPECT_EQ(nlohmann::json::parse(json->body)["error"], "No file part");
    // What a browser sends when no file was chosen: filename="" spelled out.
    const std::string unchosen = multipart_head("b0undary", "") + session + "\r\n--b0undary--\r\n";
    // Written by hand because httplib omits the filename attribute when an item's file name is
    // empty, which is what the second case above sends.
    std::string reply = raw_exchange(port(), upload_request(unchosen.size(), "b0undary") + unchosen);
    EXPECT_NE(reply.find(R"("error":"No selected file")"), std::string::npos) << reply;
    EXPECT_EQ(temp_dir_entries(), before);
}

// Polls `done` for up to ten seconds.
template <typename Condition>
bool eventually(Condition done) {
    // A steady clock keeps the limit at ten seconds even if the system time is changed meanwhile.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The condition is tested before the deadline is looked at, so one that already holds succeeds
    // at once. It may run many times and should have no side effects.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

TEST_F(Transfer, CutOffAndMalformedUploadsLeaveNoFileBehind) {
    const std::string session = database_bytes(kSessionSchema + kProjectRows);
    const std::string head = multipart_head("b0undary", "s.db");
    const std::string whole = head + session + "\r\n--b0undary--\r\n";
    const auto before = temp_dir_entries();
    // A baseline, since the process may already hold deleted files open. Only a rise above this
    // number and a return to it mean anything.
    const int unnamed_before = unnamed_open_files();

    {
        SCOPED_TRACE("client gone in the middle of the file's bytes");
        RawConnection connection(port());
        // Announces the length of the whole form but sends only half of the file, so the server is
        // left waiting for the rest.
        connection.send(upload_request(whole.size(), "b0undary") + head + session.substr(0, session.size() / 2));
        // Hanging up before the server has begun to store anything would prove nothing, so the
        // test first waits for an additional nameless file to appear.
        ASSERT_TRUE(eventually([&] { return unnamed_open_files() > unnamed_before; }))
            << "the server never started storing the upload";
        connection.hang_up();
        // The server notices the lost connection in its own time, hence the polling. The nameless
        // file must be closed too: it takes up disk space although no listing shows it.
        EXPECT_TRUE(eventually([&] { return unnamed_open_files() == unnamed_before; }))
            << "the server kept the cut-off bytes";
        EXPECT_EQ(temp_dir_entries(), before);
    }

    struct Case { std::string name, request, status; };
    // In both cases the Content-Length matches the bytes sent, so the request is complete as HTTP
    // and only the form inside it is broken.
    const std::vector<Case> cases = {
        {"closing boundary missing", upload_request(head.size() + session.size(), "b0undary") + head + session,
         "400"},
        {"no boundary in the body", upload_request(whole.size(), "other") + whole, "400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string reply = raw_exchange(port(), c.request);
        // "HTTP/1.1 400" is 12 characters long: eight for the version, a blank and three digits.
        EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 " + c.status) << reply;
        EXPECT_EQ(temp_dir_entries(), before);
    }
    // The same bytes, whole, are taken.
    std::string accepted = raw_exchange(port(), upload_request(whole.size(), "b0undary") + whole);
    // Shows that the refusals above come from the missing or wrong boundary and not from the way
    // these requests are written by hand.
    EXPECT_NE(accepted.find(R"("success":true)"), std::string::npos) << accepted;
}

// Forms as clients write them, within what the format allows, are taken;
// what would make the reader keep more than a part header is refused.
TEST_F(Transfer, FormsAreReadAsClientsWriteThemAndRefusedWhereTheyCouldGrow) {
    const std::string session = database_bytes(kSessionSchema + kProjectRows);
    // The text after the closing boundary is an epilogue, which a reader of the form has to
    // ignore. It counts towards the Content-Length.
    const std::string tail = "\r\n--b0undary--\r\nepilogue";
    struct Case { std::string name, content_type, body, expected; };
    // In the second case the note's content is "--b0undar", one letter short of the delimiter, and
    // must be read as content. In the third, substr(12) cuts off the delimiter line of
    // multipart_head, so the padding and the file's real headers form a single part header of over
    // 9,000 bytes.
    const std::vector<Case> cases = {
        {"a preamble, blanks after the delimiter, other header spellings",
         "multipart/form-data; boundary=\"b0undary\"",
         "preamble\r\n--b0undary \t\r\ncontent-disposition: form-data; name=file; filename=\"C:\\fakepath\\s.db\"\r\n\r\n" +
             session + tail,
         R"("success":true)"},
        {"a part before the file part", "multipart/form-data; boundary=b0undary",
         "--b0undary\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n--b0undar\r\n" +
             multipart_head("b0undary", "s.db") + session + tail,
         R"("success":true)"},
        {"a part header of 9 KB", "multipart/form-data; boundary=b0undary",
         "--b0undary\r\nX-Padding: " + std::string(9000, 'p') + "\r\n" + multipart_head("b0undary", "s.db").substr(12) +
             session + tail,
         "HTTP/1.1 400"},
        {"a form without a boundary", "multipart/form-data", multipart_head("b0undary", "s.db") + session + tail,
         "HTTP/1.1 400"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, because an accepted form adds a file to the directory.
        const auto before = temp_dir_entries();
        std::string reply = raw_exchange(port(), "POST /api/upload-db HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c.content_type +
                                                     "\r\nContent-Length: " + std::to_string(c.body.size()) +
                                                     "\r\nConnection: close\r\n\r\n" + c.body);
        EXPECT_NE(reply.find(c.expected), std::string::npos) << reply;
        // An expected text starting with 'H' is a status line, so the form was refused. The
        // accepted cases expect a piece of JSON, which starts with a quotation mark.
        if (c.expected.front() == 'H') {
            EXPECT_EQ(temp_dir_entries(), before);
        }
    }
}

TEST_F(Transfer, UploadsAbove256MiBAre413WhetherTheirLengthIsDeclaredOrChunked) {
    const std::string head = multipart_head("b0undary", "big.db");
    // 256 x 1,048,576 = 268,435,456 bytes.
    const std::size_t limit = 256u << 20;
    // One block sent over and over, so the client does not need 256 MiB of its own.
    const std::vector<char> zeros(1 << 16, 0);
    const auto before = temp_dir_entries();
    const std::string content_type = "multipart/form-data; boundary=b0undary";

    // Called repeatedly with the position reached and the length still to go; taking the smaller
    // size keeps the body to its declared length. The body has no closing boundary, so the 413
    // expected below also means that size is judged ahead of form.
    auto fill = [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        if (offset < head.size()) return sink.write(head.data() + offset, std::min(length, head.size() - offset));
        return sink.write(zeros.data(), std::min(length, zeros.size()));
    };
    // The declared length covers the whole body, part header included, and is one byte over the
    // limit.
    auto declared = client().Post("/api/upload-db", limit + 1, fill, content_type);
    ASSERT_TRUE(declared);
    EXPECT_EQ(declared->status, 413) << declared->body;
    EXPECT_EQ(temp_dir_entries(), before);

    // Without a declared length only counting the bytes can stop it: a whole
    // form, closing boundary included, whose file alone is just over the limit.
    const std::string tail = "\r\n--b0undary--\r\n";
    std::size_t sent = 0;
    auto chunked = client().Post(
        "/api/upload-db",
        [&](std::size_t, httplib::DataSink& sink) {
            // The offset is ignored here and `sent` keeps the position instead. Zero marks the
            // first call, which sends the part header.
            if (sent == 0) {
                sent = head.size();
                return sink.write(head.data(), head.size());
            }
            // Counts file bytes only. After 4,096 blocks exactly 268,435,456 have gone out, which
            // is not yet above the limit, so one more block follows and the file ends 65,536 bytes
            // over it.
            if (sent - head.size() <= limit) {
                sent += zeros.size();
                return sink.write(zeros.data(), zeros.size());
            }
            // Closing the form properly leaves its size as the only reason for a refusal.
            sink.write(tail.data(), tail.size());
            sink.done();
            return true;
        },
        content_type);
    // The client must get an answer to read, not just a dropped connection, even if the server
    // refuses before the body ends.
    ASSERT_TRUE(chunked);
    EXPECT_EQ(chunked->status, 413) << chunked->body;
    EXPECT_EQ(temp_dir_entries(), before);
}

TEST_F(Transfer, AnAcceptedUploadIsStoredUnderTheServersNameAndUsedUnchanged) {
    struct Case { std::string name, sql, client_name; bool loads; };
    // The client names with folders in them must have no influence on where the file is stored.
    // The last case has both tables but other columns: the upload accepts it, and only loading it
    // fails.
    const std::vector<Case> cases = {
        {"a session database", kSessionSchema + kProjectRows + kOneResult, "../../x.db", true},
        {"further tables, an index and a view",
         kSessionSchema + kProjectRows + kOneResult +
             "CREATE TABLE notes (x); CREATE INDEX by_test ON test_results (test_id);"
             "CREATE VIEW passed AS SELECT * FROM test_results WHERE status = 'Passed';",
         "/etc/passwd", true},
        {"tables with other columns", "CREATE TABLE project_info (a); CREATE TABLE test_results (b);", "s.db",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = database_bytes(c.sql);
        auto reply = upload({{"file", bytes, c.client_name, "text/plain"}});
        ASSERT_EQ(reply["success"], true) << reply;
        const fs::path stored = reply["db_path"].get<std::string>();
        // Compared with the canonical folder, so the check also holds where the temporary
        // directory is reached through a symbolic link.
        EXPECT_EQ(stored.parent_path(), fs::canonical(temp_dir()));
        EXPECT_TRUE(std::regex_match(stored.filename().string(), std::regex("uploaded_db_[0-9]{14}\\.db")));
        // Compared before the load below, so that a change made by the upload is told apart from
        // one made by loading.
        EXPECT_EQ(read_file(stored), bytes);

        auto loaded = post("/api/load-results", {{"db_path", stored}});
        if (c.loads) {
            ASSERT_EQ(loaded["success"], true) << loaded;
            EXPECT_EQ(loaded["project_info"], nlohmann::json({{"project_name", "Rooftop mesh"},
                                                              {"tester_name", "Prüflabor"},
                                                              {"test_date", "2025-03-04"}}));
            EXPECT_EQ(loaded["test_results"]["1"]["1.1"]["status"], "Passed");
        } else {
            EXPECT_EQ(loaded["success"], false);
            EXPECT_NE(loaded["error"].get<std::string>().find("no such column"), std::string::npos) << loaded;
        }
        EXPECT_EQ(read_file(stored), bytes) << "the check and the load change nothing";
    }
}

TEST_F(Transfer, RefusedCopiesWriteNothing) {
    const fs::path dir = fs::canonical(temp_dir());
    // The files are put in place directly, without an upload, because upload-db would refuse
    // several of them and save-db could then not be tried on them. All are made before the listing
    // is taken.
    write_file(dir / "mesh_test_text.db", "no database here\n");
    write_file(dir / "mesh_test_empty.db", "");
    session_file(dir / "mesh_test_wal.db", std::string("PRAGMA journal_mode=WAL;") + kProjectRows);
    SQLite::Database((dir / "mesh_test_one_table.db").string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE)
        .exec("CREATE TABLE test_results (id)");
    fs::create_directories(dir / "mesh_test_folder.db");
    const auto before = temp_dir_entries();

    struct Case { nlohmann::json db_path; std::string error; };
    // The error tells at which step a path was refused: "Invalid database path" for one that is
    // missing, outside the directory or a folder, the other texts for a file whose content is
    // wrong.
    const std::vector<Case> cases = {
        {nullptr, "Invalid database path"},
        {"", "Invalid database path"},
        {(dir / "mesh_test_missing.db").string(), "Invalid database path"},
        {"/etc/passwd", "Invalid database path"},
        {(dir / "mesh_test_text.db").string(), "file is not a database"},
        {(dir / "mesh_test_empty.db").string(), "Invalid database file format"},
        {(dir / "mesh_test_one_table.db").string(), "Invalid database file format"},
        {(dir / "mesh_test_wal.db").string(), "Invalid database file format"},
        {(dir / "mesh_test_folder.db").string(), "Invalid database path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.db_path.dump());
        auto reply = save_db(c.db_path);
        EXPECT_EQ(reply["success"], false);
        EXPECT_NE(reply["error"].get<std::string>().find(c.error), std::string::npos) << reply;
    }
    // The key left out altogether, as opposed to the null in the first case.
    EXPECT_EQ(post("/api/save-db", nlohmann::json::object())["error"], "Invalid database path");
    EXPECT_EQ(temp_dir_entries(), before);
}

TEST_F(Transfer, ACopyHoldsTheBytesModeAndTimesAndCopiesAndUploadsCopyAgain) {
    const fs::path source = session_file(temp_dir() / "mesh_test_copied.db", kProjectRows + kOneResult);
    const std::string bytes = read_file(source);   // read before the times are set: reading moves atime
    ::chmod(source.c_str(), 0640);
    // utimensat takes the access time first and the modification time second. The two differ,
    // which exposes a swap, and both have nanoseconds, which exposes a copy that keeps whole
    // seconds only.
    const timespec times[2] = {{981173106, 123456789}, {1012708800, 987654321}};   // 2001 and 2002
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    auto expect_copy_of_source = [&](const std::string& name) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(std::regex_match(name, std::regex("mesh_validation_[0-9]{14}\\.db")));
        struct stat copy;
        ASSERT_EQ(::stat((temp_dir() / name).c_str(), &copy), 0);
        // The mask removes the file type bits that st_mode also holds.
        EXPECT_EQ(copy.st_mode & 07777, 0640u);
        EXPECT_EQ(copy.st_atim.tv_sec, times[0].tv_sec);
        EXPECT_EQ(copy.st_atim.tv_nsec, times[0].tv_nsec);
        EXPECT_EQ(copy.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(copy.st_mtim.tv_nsec, times[1].tv_nsec);
    };
    // Two copies in one second, the second of the first. Each copy is looked
    // at before anything reads it, since reading moves its atime.
    wait_for_fresh_second();
    auto first = save_db(source.string());
    ASSERT_EQ(first["success"], true) << first;
    const std::string first_name = first["download_path"];
    expect_copy_of_source(first_name);
    auto second = save_db((temp_dir() / first_name).string());
    ASSERT_EQ(second["success"], true) << second;
    const std::string second_name = second["download_path"];
    expect_copy_of_source(second_name);
    EXPECT_NE(first_name, second_name);

    // Reading the content waits until here, after both copies had their times checked.
    for (const std::string& name : {first_name, second_name}) {
        auto download = client().Get(("/api/download-report/" + name).c_str());
        ASSERT_TRUE(download);
        EXPECT_EQ(download->status, 200);
        EXPECT_EQ(download->body, bytes) << name;
    }

    auto uploaded = upload({{"file", bytes, first_name, "application/vnd.sqlite3"}});
    ASSERT_EQ(uploaded["success"], true) << uploaded;
    auto of_upload = save_db(uploaded["db_path"]);
    ASSERT_EQ(of_upload["success"], true) << of_upload;
    EXPECT_EQ(read_file(temp_dir() / of_upload["download_path"].get<std::string>()), bytes);
}

TEST_F(Transfer, CopiesTakenWhileSavesCommitAreWholeCommittedStates) {
    const fs::path session = session_file(temp_dir() / "mesh_test_busy.db");
    // For example 7 gives "c000007". Ids are numbered in the order of the saves, so row k of a
    // copy must carry test_id(k).
    auto test_id = [](std::size_t n) {
        char id[16];
        std::snprintf(id, sizeof id, "c%06zu", n);
        return std::string(id);
    };
    // Each save adds one row; a copy must hold exactly the first k of them.
    std::atomic<std::size_t> acknowledged{0};
    std::string save_error;
    // If an assertion below leaves the test early, the jthread's destructor requests the stop and
    // joins, so the saver never outlives the variables it refers to, which are declared before it.
    std::jthread saver([&](std::stop_token stop) {
        const std::string notes(1500, 'n');   // a new page every other save
        while (!stop.stop_requested()) {
            // The count is raised only after the reply, so it is both the number of saves
            // acknowledged and the number of the row being written. The first row is "c000000".
            auto reply = post("/api/save-test", {{"db_path", session.string()}, {"stage_id", 1},
                                                 {"test_id", test_id(acknowledged)}, {"status", "Passed"},
                                                 {"notes", notes}});
            if (reply["success"] != true) {
                save_error = reply.dump();
                return;
            }
            ++acknowledged;
        }
    });
    while (acknowledged == 0 && save_error.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    std::vector<std::size_t> copied_rows;
    for (int copy = 0; copy < 5; ++copy) {
        // The two readings enclose the copy. Rows acknowledged before the request must be in it,
        // and none may be there that was saved after the reply.
        const std::size_t acknowledged_before = acknowledged;
        auto reply = save_db(session.string());
        const std::size_t acknowledged_after = acknowledged;
        ASSERT_EQ(reply["success"], true) << reply;

        SQLite::Database db((temp_dir() / reply["download_path"].get<std::string>()).string(), SQLite::OPEN_READONLY);
        EXPECT_EQ(db.execAndGet("PRAGMA integrity_check").getString(), "ok");
        SQLite::Statement rows(db, "SELECT test_id FROM test_results ORDER BY id");
        std::size_t count = 0;
        // Comparing each row with its position catches a gap or a wrong order, which the count
        // alone would miss.
        while (rows.executeStep()) {
            ASSERT_EQ(rows.getColumn(0).getString(), test_id(count)) << "copy " << copy;
            ++count;
        }
        EXPECT_GE(count, acknowledged_before);
        // With 7 acknowledged, the eighth save may already be committed while its reply is still
        // on the way, so 8 rows are correct and 9 are not.
        EXPECT_LE(count, acknowledged_after + 1);   // the commit can land just before its acknowledgement
        copied_rows.push_back(count);
    }
    saver.request_stop();
    saver.join();
    EXPECT_EQ(save_error, "");
    // Without new rows between the first copy and the last, the copies would not have been taken
    // during saves at all.
    EXPECT_LT(copied_rows.front(), copied_rows.back()) << "saves went on between the copies";
}

TEST_F(Transfer, ACopyNeverHoldsPagesOfAWriteThatIsNotCommitted) {
    const fs::path session = session_file(temp_dir() / "mesh_test_spill.db", kProjectRows + kOneResult);
    const std::string committed = read_file(session);

    // A large write with a tiny page cache spills its pages into the file
    // before it commits; the file on disk then holds a state that never was.
    SQLite::Database writer(session.string(), SQLite::OPEN_READWRITE);
    // A positive cache_size counts pages, so ten pages are all SQLite aims to keep before it
    // writes changed ones out.
    writer.exec("PRAGMA cache_size = 10");
    writer.exec("BEGIN IMMEDIATE");
    // 2,000 rows with 1,000 hexadecimal characters each make about 2 MB, far more than the cache
    // takes.
    writer.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000)"
                " INSERT INTO test_results (stage_id, test_id, status, notes)"
                " SELECT 9, 'u' || i, 'Passed', hex(randomblob(500)) FROM n");
    ASSERT_NE(read_file(session), committed) << "the write did not spill; nothing to copy around";

    // Runs on another thread because the copy is expected to block until this one ends the
    // transaction; called directly, it would hold up the ROLLBACK below.
    auto copying = std::async(std::launch::async, [&] { return save_db(session.string()); });
    EXPECT_EQ(copying.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the copy did not wait for the write";
    // Restores the pages already spilled to the file, so the copy must equal the bytes read before
    // the write began.
    writer.exec("ROLLBACK");
    auto reply = copying.get();
    ASSERT_EQ(reply["success"], true) << reply;
    EXPECT_EQ(read_file(temp_dir() / reply["download_path"].get<std::string>()), committed);
}

TEST_F(Transfer, A100MiBUploadIsStreamedToDiskNotHeldInMemory) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer keeps freed buffers in quarantine, so peak memory says "
                    "nothing here; the release build measures it";
#endif
    // A valid session padded with an extra table of 100 one-MiB blobs.
    const fs::path scratch = temp_dir() / "scratch";
    // The folder may not exist yet when this test runs alone, without any that call
    // database_bytes.
    fs::create_directories(scratch);
    const fs::path big = session_file(scratch / "big.db",
        kProjectRows + "CREATE TABLE padding (b BLOB);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100)"
        " INSERT INTO padding SELECT zeroblob(1048576) FROM n;");
    const std::size_t size = fs::file_size(big);
    // Confirms that the blobs really take up space in the file, at least 104,857,600 bytes; a
    // smaller upload would make the memory limit below meaningless.
    ASSERT_GE(size, 100u << 20);

    const std::string boundary = "meshval-big-upload";
    const std::string head = multipart_head(boundary, "big.db");
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    FileHandle source(::open(big.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source);
    // The body is produced piece by piece, so the client holds no more than the server.
    auto provide = [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        std::vector<char> buffer(std::min<std::size_t>(length, 1 << 16));
        std::size_t n;
        if (offset < head.size()) {
            n = std::min(length, head.size() - offset);
            std::copy_n(head.data() + offset, n, buffer.begin());
        } else if (offset < head.size() + size) {
            // Reads at an explicit position, so no file position has to be kept in step with the
            // offset. At the end of the file it returns what is left, and the next call moves on
            // to the closing boundary.
            ssize_t read = ::pread(source.get(), buffer.data(), buffer.size(), off_t(offset - head.size()));
            // Returning false ends the upload, and the missing response then fails the assertion
            // on `res`.
            if (read <= 0) return false;
            n = std::size_t(read);
        } else {
            std::size_t at = offset - head.size() - size;
            n = std::min(length, tail.size() - at);
            std::copy_n(tail.data() + at, n, buffer.begin());
        }
        return sink.write(buffer.data(), n);
    };

    std::ofstream("/proc/self/clear_refs") << "5";   // restarts the peak from the current size
    const std::int64_t before = peak_rss_kib();
    auto res = client().Post("/api/upload-db", head.size() + size + tail.size(), provide,
                             "multipart/form-data; boundary=" + boundary);
    // Client and server share this process, so the growth covers both sides. It is taken before
    // the reply is parsed and the files are compared, which would add memory of their own.
    const std::int64_t growth = peak_rss_kib() - before;
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200) << res->body;
    auto reply = nlohmann::json::parse(res->body);
    ASSERT_EQ(reply["success"], true) << reply;

    RecordProperty("peak_rss_growth_kib", std::to_string(growth));
    // 40 x 1,024 KiB is 40 MiB, well below the 100 MiB of the file: a server that held the upload
    // whole would exceed it.
    EXPECT_LT(growth, 40 * 1024) << "peak RSS grew by " << growth << " KiB for a " << (size >> 20) << " MiB upload";
    EXPECT_TRUE(same_bytes(reply["db_path"].get<std::string>(), big));
    EXPECT_EQ(post("/api/load-results", {{"db_path", reply["db_path"]}})["project_info"]["project_name"],
              "Rooftop mesh");
}

}  // namespace
}  // namespace meshval::testing
