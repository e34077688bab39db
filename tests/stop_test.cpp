// Stopping the service as the system does, with SIGTERM or SIGINT: every
// request it has begun is answered and kept, idle connections close, and the
// process exits 0 saying it stopped.
#include <signal.h>

#include "raw_client.h"
#include "server_process.h"
#include "support.h"

namespace meshval::testing {
namespace {

using namespace std::chrono_literals;

// The function returns a value, so it can't use ASSERT, which needs a void function. It throws
// instead, and GoogleTest turns the exception into a failure of the calling test.
std::string create_session(int port) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/api/create-session", R"({"project_name": "Stop"})", "application/json");
    if (!res) throw std::runtime_error("no reply from create-session");
    return nlohmann::json::parse(res->body)["db_path"];
}

// Lines of the log up to the one that says it stopped.
bool says_it_stopped(ServerProcess& server) {
    // The two seconds are granted to each call, not to the whole loop, so a log with many lines
    // can take longer than that in total.
    while (auto line = server.next_line(2s))
        if (*line == "<6>meshval stopped") return true;
    return false;
}

TEST(Stop, IdleServiceStopsAtOnceWithStatusZeroAndClosesIdleConnections) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        ServerProcess server(TEST_SERVER_PATH, temp_dir().string());
        RawConnection idle(server.port(), 5s);
        ASSERT_TRUE(idle.send("GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        ASSERT_EQ(idle.read_reply().status, 200);   // now idle, kept alive

        // The clock starts before the signal is sent, so the one second at the end covers closing
        // the connection, logging and exiting together. The longer limits on the single steps
        // don't loosen it.
        auto sent = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(server.pid(), signal), 0);
        EXPECT_TRUE(idle.closed_by_server());
        EXPECT_TRUE(says_it_stopped(server));
        EXPECT_EQ(server.wait_for_exit(2s), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    }
}

TEST(Stop, ASaveWhoseBodyIsStillArrivingIsAnsweredAndKept) {
    ServerProcess server(TEST_SERVER_PATH, temp_dir().string());
    const std::string db_path = create_session(server.port());
    const std::string body = nlohmann::json{{"db_path", db_path}, {"stage_id", 1}, {"test_id", "1.0"},
                                            {"status", "Passed"}, {"notes", "sent across the stop"}}.dump();
    RawConnection saving(server.port(), 15s);
    // Content-Length announces the whole body while only the first half follows, so the request
    // can't be complete until the rest is sent below.
    ASSERT_TRUE(saving.send("POST /api/save-test HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                            body.substr(0, body.size() / 2)));
    // Leaves the service time to take the connection and begin the request before the signal
    // arrives.
    std::this_thread::sleep_for(200ms);

    auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    std::this_thread::sleep_for(500ms);
    // A wait of zero only asks whether the process has already ended.
    EXPECT_FALSE(server.wait_for_exit(0ms)) << "the service ended with a request half received";
    // No new connection is taken meanwhile.
    EXPECT_THROW(RawConnection(server.port(), 1s), std::runtime_error);
    // Cuts at the same size / 2 as the first half, so an odd length loses no byte.
    ASSERT_TRUE(saving.send(body.substr(body.size() / 2)));
    RawReply reply = saving.read_reply();
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(nlohmann::json::parse(reply.body), (nlohmann::json{{"success", true}}));
    EXPECT_EQ(server.wait_for_exit(10s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 10s);

    // The process has ended by now, so the row can only come from the file itself.
    SQLite::Database db(db_path, SQLite::OPEN_READONLY);
    EXPECT_EQ(db.execAndGet("SELECT notes FROM test_results WHERE test_id = '1.0'").getString(), "sent across the stop");
}

}  // namespace
}  // namespace meshval::testing
