// The service's log: a line for each write and each failure, with the
// journal's level marker, nothing a tester typed beyond file names, fields
// bounded and escaped, and a blocked output that never holds up a request.
#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "support.h"

namespace meshval::testing {
namespace {

// The log's pipe; the test holds the reading end.
class LogPipe {
public:
    // Only the reading end is made non-blocking, so that lines() returns at once on an empty pipe
    // instead of waiting. The writing end keeps its own blocking mode, since the two ends of a
    // pipe hold their flags apart.
    LogPipe() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        read_ = FileHandle(ends[0]);
        write_ = FileHandle(ends[1]);
        ::fcntl(read_.get(), F_SETFL, O_NONBLOCK);
    }
    int write_end() const { return write_.get(); }

    // The lines written since the last call.
    std::vector<std::string> lines() {
        char chunk[4096];
        ssize_t n;
        while ((n = ::read(read_.get(), chunk, sizeof chunk)) > 0) pending_.append(chunk, std::size_t(n));
        // A line counts once its newline has come; an unfinished tail stays in pending_ and is
        // completed by a later call.
        std::vector<std::string> complete;
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos; pending_.erase(0, end + 1))
            complete.push_back(pending_.substr(0, end));
        return complete;
    }

    // Fills the pipe until it takes nothing more, as a reader that stopped would.
    void fill() {
        int flags = ::fcntl(write_.get(), F_GETFL);
        ::fcntl(write_.get(), F_SETFL, flags | O_NONBLOCK);
        // Linux takes a write of 4096 bytes into a non-blocking pipe whole or not at all, so the
        // loop ends at the first block that finds no room. The old flags are then put back, and
        // the server meets the full pipe in the mode it was given.
        std::string block(4096, 'x');
        while (::write(write_.get(), block.data(), block.size()) > 0) {}
        ::fcntl(write_.get(), F_SETFL, flags);
    }
    void drain() {
        lines();
        // The blocks from fill() hold no newline, so lines() leaves them in pending_; without this
        // they would stand before the next line logged.
        pending_.clear();
    }

private:
    FileHandle read_, write_;
    std::string pending_;
};

class Logging : public HttpTest {
protected:
    // The pipe comes first because the server is given its writing end. One pipe and one server
    // serve the whole suite.
    static void SetUpTestSuite() {
        log_ = new LogPipe();
        server_ = new RunningServer(test_workspace(), log_->write_end());
    }
    static void TearDownTestSuite() {
        // The base class's teardown runs before the pipe is deleted, as the server was given the
        // pipe's descriptor.
        HttpTest::TearDownTestSuite();
        delete log_;
    }
    // Lines left by an earlier test would upset the exact counts below.
    void SetUp() override { log_->drain(); }

    static inline LogPipe* log_ = nullptr;
};

TEST_F(Logging, WritesAndFailuresAreLoggedAndReadsAreNot) {
    const std::string db_path = new_session({{"project_name", "Log"}});
    const std::string file = fs::path(db_path).filename().string();
    // Making the session is itself a logged write; its line is taken here so that the first case
    // does not find it.
    auto created = log_->lines();
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].rfind("<6>POST /api/create-session 200 file=" + file + " client=127.0.0.1 ", 0), 0u) << created[0];
    auto raw_post = [&](const char* path, const std::string& body) { client().Post(path, body, "application/json"); };
    struct Case {
        const char* what;
        std::function<void()> request;
        std::string expected;   // the line's start, or empty for no line
    };
    // The level follows the outcome, not the HTTP status alone: a refused save answers 200 and is
    // still logged as <4>, while a 500 gets <3> and a successful write <6>.
    const std::vector<Case> cases = {
        {"a save", [&] { post("/api/save-test", {{"db_path", db_path}, {"stage_id", 1}, {"test_id", "1.0"},
                                                 {"status", "Passed"}, {"notes", "secret lab notes"}, {"tester", "Ann"}}); },
         "<6>POST /api/save-test 200 file=" + file + " client=127.0.0.1 "},
        {"a read", [&] { post("/api/load-results", {{"db_path", db_path}}); }, ""},
        {"the catalog", [&] { client().Get("/api/test-structure"); }, ""},
        {"the page", [&] { client().Get("/"); }, ""},
        {"an export", [&] { post("/api/export-report", {{"db_path", db_path}, {"format", "csv"}}); },
         "<6>POST /api/export-report 200 file=mesh_report_"},
        {"a refused save", [&] { post("/api/save-test", {{"db_path", "/elsewhere/x.db"}, {"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}}); },
         "<4>POST /api/save-test 200 failed \"Invalid database path\" file=x.db client=127.0.0.1 "},
        {"no route", [&] { client().Get("/api/nothing-here"); }, "<4>GET /api/nothing-here 404 client=127.0.0.1 "},
        {"a body that is not JSON", [&] { raw_post("/api/load-results", "[1]"); }, "<4>POST /api/load-results 400 "},
        {"a failure of the service", [&] { raw_post("/api/create-session", R"({"project_name": [1, 2]})"); },
         "<3>POST /api/create-session 500 client=127.0.0.1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.request();
        // Read straight after the reply, so a line has to be in the pipe by the time the client
        // has its answer.
        auto lines = log_->lines();
        if (c.expected.empty()) {
            // The message is built only when the check fails, so front() is not called on an empty
            // vector.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind(c.expected, 0), 0u) << lines[0];
        // The time taken varies from run to run, so only its unit is checked.
        EXPECT_TRUE(lines[0].ends_with("ms")) << lines[0];
        EXPECT_EQ(lines[0].find("secret"), std::string::npos);
        EXPECT_EQ(lines[0].find("Ann"), std::string::npos);
    }
}

TEST_F(Logging, FieldsAreEscapedAndBoundedSoThatNoLineCanBeForged) {
    const std::string forged = (temp_dir() / "a\n<3>forged \"x\"\x1b[31m.db").string();
    post("/api/load-results", {{"db_path", forged}});
    post("/api/load-results", {{"db_path", (temp_dir() / std::string(5000, 'n')).string()}});
    auto lines = log_->lines();
    // lines() splits at newlines, so an unescaped one in the file name would give a third line,
    // starting with a level marker of its own.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find(R"(file=a\x0a<3>forged \"x\"\x1b[31m.db client=)"), std::string::npos) << lines[0];
    EXPECT_LT(lines[1].size(), 600u);
    // The dots show that the name of 5000 letters was cut.
    EXPECT_NE(lines[1].find("nnn... client="), std::string::npos) << lines[1];
}

TEST_F(Logging, ABlockedOutputDropsLinesWithoutHoldingUpRequestsAndCountsThem) {
    log_->fill();
    for (int i = 0; i < 3; ++i) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(post("/api/load-results", {{"db_path", "/elsewhere/x.db"}})["success"], false);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    }
    log_->drain();
    // With room in the pipe again, this request brings out the count of the three dropped lines
    // first, then its own line.
    post("/api/load-results", {{"db_path", "/elsewhere/y.db"}});
    auto lines = log_->lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "<4>meshval: 3 log lines dropped while the output was blocked");
    EXPECT_NE(lines[1].find("file=y.db"), std::string::npos) << lines[1];
}

// The service's own address, [::], takes IPv6 and IPv4 clients alike, and
// the log names an IPv4 client as an IPv4-only socket would.
TEST(DualStack, TheUnspecifiedIPv6AddressServesBothAndLogsEachClientInItsOwnForm) {
    // The probe lives only for this if statement and is gone before the real server starts.
    if (Server probe(test_workspace()); !probe.bind("::1", 0)) GTEST_SKIP() << "no IPv6 on this machine";
    LogPipe log;
    RunningServer running(test_workspace(), log.write_end(), "::");
    for (const char* client : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(client);
        httplib::Client http(client, running.port());
        auto res = http.Get("/api/nothing-here");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 404);
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(std::string(" client=") + client + " "), std::string::npos) << lines[0];
    }
}

}  // namespace
}  // namespace meshval::testing
