// Clients that hold connections open, trickle their bytes, send garbage,
// frame their requests ambiguously or ask for too much must neither block
// other testers, nor grow the server, nor reach files outside its own.
#include <sys/resource.h>

#include <atomic>
#include <functional>
#include <thread>

#include "raw_client.h"
#include "server/limits.h"
#include "server_process.h"
#include "support.h"

namespace meshval::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A GET on a new connection is answered 200 within a second.
void expect_fresh_request_answered(int port, const std::string& when) {
    // The trace adds the moment of the attack to each failure below, since one test calls this
    // helper many times.
    SCOPED_TRACE("fresh request " + when);
    // The clock starts before the connection is opened, so the second covers connecting, sending
    // and reading, and a server too busy to accept fails here too.
    const auto started = Clock::now();
    RawConnection fresh(port, 1s);
    fresh.send("GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    EXPECT_EQ(fresh.read_reply().status, 200);
    EXPECT_LT(Clock::now() - started, 1s);
}

// `fields` holds whole header lines, each with its own CRLF; the empty line that ends the head is
// added here. No Content-Length is supplied, as many callers send a wrong one or none.
std::string raw_post(std::string_view path, std::string_view fields, std::string_view body) {
    return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(fields) + "\r\n" + std::string(body);
}

// The type is valid JSON, so a refusal is due to the fields or the body under test. The default
// route reads a session and writes nothing.
std::string json_post(std::string_view fields, std::string_view body, std::string_view path = "/api/load-results") {
    return raw_post(path, "Content-Type: application/json\r\n" + std::string(fields), body);
}

// For requests that are meant to be framed correctly: the length is that of the body as sent.
std::string with_length(std::string_view body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n"; }

std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

// Raw connections need the port itself, since an HTTP library would not send such requests.
class Hostile : public HttpTest {
protected:
    int port() const { return server_->port(); }
};

TEST_F(Hostile, IdleAndTricklingConnectionsDoNotBlockAFreshRequest) {
    // Holding the connections here keeps them open until the test ends; a connection dropped in
    // the loop would not burden the server.
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 200; ++i) {
        auto idle = std::make_unique<RawConnection>(port());
        idle->send("GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // The reply is read so that the connection is truly idle, kept alive with nothing under
        // way, and not one that still waits for its answer.
        idle->read_reply();
        held.push_back(std::move(idle));
    }
    for (int i = 0; i < 20; ++i) {
        auto slow = std::make_unique<RawConnection>(port());
        // The head breaks off inside a field name, so the server can neither answer nor take the
        // request as finished.
        slow->send("GET / HTTP/1.1\r\nHo");
        held.push_back(std::move(slow));
    }
    // A client of its own with short timeouts: a blocked server shows as a failed request after
    // about three seconds and does not hang the test.
    httplib::Client fresh("127.0.0.1", port());
    fresh.set_connection_timeout(3, 0);
    fresh.set_read_timeout(3, 0);
    auto res = fresh.Get("/api/test-structure");
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
}

TEST_F(Hostile, MalformedAndOversizedRequestsGet4xx) {
    struct Case { std::string name, request; };
    const std::vector<Case> cases = {
        {"garbage request line", "HELLO\r\n\r\n"},
        {"no version", "GET /\r\n\r\n"},
        {"oversized header", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"},
        {"oversized uri", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n"},
        {"bad content length", "POST /api/save-test HTTP/1.1\r\nContent-Type: application/json\r\n"
                               "Content-Length: abc\r\n\r\n{}"},
        {"truncated chunks", "POST /api/save-test HTTP/1.1\r\nContent-Type: application/json\r\n"
                             "Transfer-Encoding: chunked\r\n\r\nzz\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(port());
        connection.send(c.request);
        // Closing without an answer is accepted here, which is the status of 0; if there is an
        // answer, it has to blame the request and not the server.
        int status = connection.read_reply().status;
        if (status != 0) {
            EXPECT_GE(status, 400);
            EXPECT_LT(status, 500);
        }
    }
    // After all of that an ordinary request is still answered.
    EXPECT_EQ(client().Get("/api/test-structure")->status, 200);
}

// Each request of the table is answered at once with its status, while its
// connection stays open and a fresh request on another one is served within
// a second; those whose rest cannot be trusted end their connection.
TEST_F(Hostile, EachAttackIsAnsweredAtOnceAndBlocksNoOne) {
    using Check = std::function<void(RawConnection&, const RawReply&)>;
    // `closes` says that the server must end the connection after its reply; false leaves this
    // unchecked. `check`, where given, looks further at the reply or at what follows it on the
    // connection.
    struct Attack {
        std::string name, request;
        int status;
        bool closes;
        Check check = {};
    };
    // Runs after the first reply has been read. The body of such an attack is itself a whole
    // request, so a server that took the wrong end for the body would answer it, and that answer's
    // status line is what is searched for.
    const Check nothing_more_runs = [](RawConnection& attacker, const RawReply&) {
        EXPECT_EQ(attacker.reply().find("HTTP/1.1"), std::string::npos) << "a request hidden in the body ran";
    };
    // The text is captured by value because the returned check outlives this call.
    auto reason_mentions = [](std::string text) -> Check {
        return [text](RawConnection&, const RawReply& reply) {
            EXPECT_NE(reply.body.find(text), std::string::npos) << reply.body;
        };
    };
    const std::string hidden = "GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string upload = "Content-Type: multipart/form-data; boundary=XyZ\r\n";
    // Taken from an ordinary request, to tell below that a request with thousands of ranges gets
    // the whole page and not parts of it.
    const std::size_t page_size = client().Get("/")->body.size();
    // The repeated part gives as many objects as the limit allows and the last one goes over it:
    // 10,000 and one.
    const std::string many_values = "{\"a\":[" + repeated("{},", limits::json_values) + "{}]}";
    // Exactly as deep as the limit. Sent as it is, it passes the depth check and is refused for
    // being an array where an object is wanted; one more pair of brackets around it makes 65 and
    // is refused for the depth.
    const std::string deep = std::string(limits::json_depth, '[') + std::string(limits::json_depth, ']');
    const std::vector<Attack> attacks = {
        // The head.
        {"a field of 20 KB", "GET / HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n", 431, true},
        {"101 fields", "GET / HTTP/1.1\r\n" + repeated("X-Field: v\r\n", 101) + "\r\n", 431, true},
        {"10,000 fields", "GET / HTTP/1.1\r\n" + repeated("X: v\r\n", 10000) + "\r\n", 431, true},
        {"fields of 8 KB each", "GET / HTTP/1.1\r\n" + repeated("X: " + std::string(8000, 'b') + "\r\n", 60) + "\r\n",
         431, true},
        {"a target of 9 KB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", 414, true},
        {"a target of 20 KB", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n", 414, true},
        {"a bare LF ending Transfer-Encoding",
         json_post("Transfer-Encoding: chunked\n", "2\r\n{}\r\n0\r\n\r\n" + hidden), 400, true, nothing_more_runs},
        {"a bare CR inside a field", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n", 400, true},
        // Framing.
        {"Content-Length abc", json_post("Content-Length: abc\r\n", "{}"), 400, true},
        {"Content-Length -1", json_post("Content-Length: -1\r\n", "{}"), 400, true},
        {"Content-Length -5", json_post("Content-Length: -5\r\n", "{}"), 400, true},
        {"Content-Length 2^64", json_post("Content-Length: 18446744073709551616\r\n", "{}"), 400, true},
        {"Content-Length +2", json_post("Content-Length: +2\r\n", "{}"), 400, true},
        {"Content-Length as a list", json_post("Content-Length: 2, 2\r\n", "{}"), 400, true},
        {"chunked and Content-Length",
         json_post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n" + hidden), 400, true,
         nothing_more_runs},
        {"Content-Length and chunked",
         json_post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + hidden), 400, true,
         nothing_more_runs},
        {"transfer coding gzip", json_post("Transfer-Encoding: gzip\r\n", hidden), 400, true, nothing_more_runs},
        {"transfer codings gzip, chunked", json_post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), 400, true},
        {"a GET with a body", "GET / HTTP/1.1\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n\r\n" + hidden,
         400, true, nothing_more_runs},
        {"a HEAD with a chunked body", "HEAD / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, true},
        {"two pipelined requests in one segment", hidden + "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 200, false,
         [](RawConnection& attacker, const RawReply& first) {
             // The content types tell the two answers apart: JSON for the first request, the page
             // for the second, so they come in the order they were asked for.
             EXPECT_EQ(first.field("Content-Type"), "application/json");
             auto second = attacker.read_reply();
             EXPECT_EQ(second.status, 200);
             EXPECT_EQ(second.field("Content-Type"), "text/html; charset=utf-8");
         }},
        // Sizes, each refused before the body is read.
        {"a JSON body of 1 TiB", json_post("Content-Length: 1099511627776\r\n", "{\"a\":"), 413, true},
        {"a JSON body one byte over 4 MiB", json_post("Content-Length: 4194305\r\n", "{"), 413, true},
        {"a chunk over 4 MiB", json_post("Transfer-Encoding: chunked\r\n", "400001\r\n{\"a\":\""), 413, true},
        {"an upload of 256 MiB and one byte", raw_post("/api/upload-db", upload + "Content-Length: 268435457\r\n", "--XyZ"),
         413, true},
        // Encodings: none taken, none given.
        {"a gzip-encoded JSON body", json_post("Content-Encoding: gzip\r\n" + with_length("{}"), "{}"), 415, true},
        {"a gzip-encoded upload",
         raw_post("/api/upload-db", upload + "Content-Encoding: gzip\r\nContent-Length: 1048576\r\n", "\x1f\x8b"), 415,
         true},
        {"Accept-Encoding br", json_post("Accept-Encoding: br, gzip\r\n" + with_length("{}"), "{}"), 200, false,
         [](RawConnection&, const RawReply& reply) { EXPECT_EQ(reply.field("Content-Encoding"), ""); }},
        {"4,000 ranges", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + repeated("-,", 4000) + "-\r\n\r\n", 200, false,
         [page_size](RawConnection&, const RawReply& reply) {
             // The full size and no Content-Range mean that the ranges were ignored and not served
             // one by one.
             EXPECT_EQ(reply.body.size(), page_size);
             EXPECT_EQ(reply.field("Content-Range"), "");
         }},
        // Forms and JSON that would make the server keep or build too much.
        {"a part delimiter followed by neither CRLF nor --",
         raw_post("/api/upload-db", upload + "Content-Length: 209715200\r\n", "--XyZ" + std::string(4096, 'x')), 400, true},
        {"10,001 JSON values", json_post(with_length(many_values), many_values), 400, false,
         reason_mentions(std::to_string(limits::json_values))},
        {"JSON nested 65 deep", json_post(with_length("[" + deep + "]"), "[" + deep + "]"), 400, false,
         reason_mentions(std::to_string(limits::json_depth))},
        {"JSON nested 64 deep, as deep as allowed", json_post(with_length(deep), deep), 400, false,
         reason_mentions("JSON object")},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        // The wait is longer than the one second allowed below, so a late answer is read and
        // reported as late and not as missing.
        RawConnection attacker(port(), 3s);
        const auto sent = Clock::now();
        attacker.send(attack.request);
        const RawReply reply = attacker.read_reply();
        EXPECT_EQ(reply.status, attack.status) << reply.head << "\n" << reply.body;
        EXPECT_LT(Clock::now() - sent, 1s);
        // The attacker's connection is still open on this side, so this shows that serving others
        // does not depend on its going away.
        expect_fresh_request_answered(port(), "during the attack");
        // Before the test of closing, since a check may read further from the same connection.
        if (attack.check) attack.check(attacker, reply);
        if (attack.closes) {
            EXPECT_TRUE(attacker.closed_by_server());
        }
        attacker.hang_up();
        // Asked again after the hang-up, as cleaning up a connection that was cut off halfway
        // could also hold others up.
        expect_fresh_request_answered(port(), "after the attack");
    }
}

TEST_F(Hostile, JsonBodiesBeyondTheMemoryBudgetGet503AndRetryAfter) {
    // The number of largest bodies that fit the budget at the same time, rounded down; one more is
    // the request that must be refused.
    const std::size_t fitting = limits::json_budget_bytes / limits::json_body_bytes;
    // The head announces the largest body allowed and a single byte of it follows. The share of
    // the budget is thus taken by what is announced, without the test sending megabytes.
    const std::string head = json_post("Content-Length: " + std::to_string(limits::json_body_bytes) + "\r\n", "{");
    std::vector<std::unique_ptr<RawConnection>> holding;
    for (std::size_t i = 0; i < fitting; ++i) {
        holding.push_back(std::make_unique<RawConnection>(port(), 3s));
        holding.back()->send(head);
    }
    // Each core's loop reads the heads of its own connections in its own time.
    std::this_thread::sleep_for(300ms);
    // A request without a body needs no share, so it is served even with the budget used up.
    expect_fresh_request_answered(port(), "while the budget is taken");
    RawConnection over(port(), 3s);
    over.send(head);
    auto refused = over.read_reply();
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.field("Retry-After"), "1");

    // Clearing the vector ends the connections in the middle of their bodies; the budget must come
    // back without the bodies ever being completed.
    holding.clear();   // their shares come back as their connections end
    // The text around the padding is 11 bytes, nine before it and two after, so the body is
    // exactly the largest allowed, which the next line confirms.
    const std::string padded = "{\"pad\": \"" + std::string(limits::json_body_bytes - 11, 'p') + "\"}";
    ASSERT_EQ(padded.size(), limits::json_body_bytes);
    std::this_thread::sleep_for(100ms);
    // Patient: under ThreadSanitizer, beside the other suites, a whole 4 MiB
    // body takes seconds to arrive and parse.
    RawConnection after(port(), 10s);
    after.send(json_post(with_length(padded), padded));
    auto answered = after.read_reply();
    // The body has no db_path, so the route's own complaint shows that it was read and parsed in
    // full. It comes with status 200, the refusal being in the JSON.
    EXPECT_EQ(answered.status, 200);
    EXPECT_NE(answered.body.find("Invalid database path"), std::string::npos) << answered.body;
}

// Time since `started` until the server closes `connection`.
Clock::duration until_closed(RawConnection& connection, Clock::time_point started) {
    // An EXPECT and not an ASSERT, as the function returns a value: if the server does not close,
    // the time returned is how long the wait lasted.
    EXPECT_TRUE(connection.closed_by_server());
    return Clock::now() - started;
}

TEST_F(Hostile, IdleSlowAndDrippingConnectionsAreClosedAtTheirDeadlines) {
    // One moment serves as the start for all three connections. It lies before they are opened, so
    // the times measured run slightly long.
    const auto started = Clock::now();
    RawConnection idle(port(), 15s), dripping_head(port(), 15s), dripping_body(port(), 15s);
    idle.send("GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    ASSERT_EQ(idle.read_reply().status, 200);
    // At about one byte a second, 4096 bytes take over an hour, so this request cannot complete
    // before its deadline.
    const std::string body(4096, ' ');
    dripping_body.send(json_post(with_length(body), ""));
    std::atomic<bool> stop{false};
    // Bytes keep arriving from this thread while the main one waits for the closing. A deadline
    // that began again with each byte would never pass.
    std::thread drip([&] {
        dripping_head.send("GET / HTTP/1.1\r\n");
        for (int second = 0; !stop; ++second) {
            dripping_head.send("X");
            dripping_body.send(" ");
            // The second is slept in tenths, so that the thread ends soon after `stop` is set.
            for (int i = 0; i < 10 && !stop; ++i) std::this_thread::sleep_for(100ms);
        }
    });
    expect_fresh_request_answered(port(), "while they drip");
    const auto idle_for = until_closed(idle, started);
    EXPECT_GE(idle_for, limits::keep_alive_idle - 500ms);
    EXPECT_LT(idle_for, limits::keep_alive_idle + 2s);
    // The head and the body that drip in are both held to header_time, counted from the start and
    // not from the last byte.
    for (auto* connection : {&dripping_head, &dripping_body}) {
        const auto open_for = until_closed(*connection, started);
        EXPECT_GE(open_for, limits::header_time - 500ms);
        EXPECT_LT(open_for, limits::header_time + 3s);
    }
    stop = true;
    drip.join();
    expect_fresh_request_answered(port(), "after they were closed");
}

TEST_F(Hostile, DownloadNamesNeverLeaveTheTemporaryDirectory) {
    // A file of the service's own kind just outside the temporary directory.
    fs::path outside = fs::canonical(temp_dir()).parent_path() / "mesh_report_outside.txt";
    // The content is a word that the loop looks for in each answer, so a reply that carried this
    // file would be recognised.
    write_file(outside, "outside");
    // The way out is tried with slashes and dots percent-encoded, doubled slashes, an absolute
    // path, a NUL inside the name and a very long name; the last three are plain names that are
    // not reports.
    const std::vector<std::string> paths = {
        "..%2Fmesh_report_outside.txt",
        "%2E%2E/mesh_report_outside.txt",
        "..//..//mesh_report_outside.txt",
        "%2F..%2F..%2Fetc%2Fpasswd",
        "mesh_report_x%00.txt",
        "mesh_report_" + std::string(5000, 'a') + ".txt",
        "passwd",
        "..",
        ".",
    };
    // The trace is cut to 60 characters because one of the paths is over 5000 long.
    for (const auto& path : paths) {
        SCOPED_TRACE(path.substr(0, 60));
        auto res = client().Get(("/api/download-report/" + path).c_str());
        ASSERT_TRUE(res);
        EXPECT_GE(res->status, 400);
        EXPECT_EQ(res->body.find("outside"), std::string::npos);
        // "root:" is how the first line of /etc/passwd usually begins, the other file these paths
        // aim at.
        EXPECT_EQ(res->body.find("root:"), std::string::npos);
    }
    // It lies outside the temporary directory, so cleaning that up would not remove it.
    fs::remove(outside);
}

TEST(HostileLoad, FiftyBodiesOfManySmallValuesAtOnceKeepPeakMemoryUnder256MiB) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' own shadow memory and quarantine dwarf the peak; the release build measures it";
#endif
    RunningServer server;
    // Three bytes are added at a time while six more would still stay below the limit, so the loop
    // leaves room for the four closing bytes and the body is as good as full but never over.
    // Nearly all of it is tiny objects, which cost far more memory parsed than as text.
    std::string body = "{\"a\":[";
    while (body.size() + 6 < limits::json_body_bytes) body += "{},";
    body += "{}]}";
    const std::string request = json_post(with_length(body), body);

    // On Linux, writing 5 to this file resets the process's peak resident size. The stream is a
    // temporary, so the write is flushed and closed at the end of the statement.
    std::ofstream("/proc/self/clear_refs") << "5";   // the peak starts again from here
    std::atomic<int> answered{0}, refused{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 50; ++i) {
        // The threads use the request, the server and the counters by reference; they are joined
        // before any of these goes out of scope.
        clients.emplace_back([&] {
            RawConnection connection(server.port());
            connection.send(request);
            // 400 means that the body was taken in and refused for its many values, 503 that it
            // found no room in the budget. Either is a proper answer; which one a client gets
            // depends on timing.
            int status = connection.read_reply().status;
            (status == 400 ? answered : refused) += 1;
            EXPECT_TRUE(status == 400 || status == 503) << status;
        });
    }
    for (int i = 0; i < 5; ++i) {
        expect_fresh_request_answered(server.port(), "while the bodies arrive");
        std::this_thread::sleep_for(100ms);
    }
    for (auto& c : clients) c.join();
    const std::int64_t peak = peak_rss_kib();
    RecordProperty("peak_rss_kib", std::to_string(peak));
    // The peak is in KiB, so the limit is 256 * 1024 = 262144. The server runs in this process, so
    // the clients' memory counts as well.
    EXPECT_LT(peak, 256 * 1024) << answered << " answered, " << refused << " refused";
    expect_fresh_request_answered(server.port(), "after the bodies");
}

TEST(HostileLoad, ThousandsOfIdleAndDrippingConnectionsDoNotBlockAFreshRequest) {
    constexpr std::size_t idle_count = 2000, dripping_count = 1100;
    // Both ends of every connection live in this process.
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // 3100 connections with two ends each need 6200 descriptors; the handlers' reserve is added
    // twice over as a margin.
    const rlim_t needed = 2 * (idle_count + dripping_count) + 2 * limits::descriptors_for_handlers;
    if (files.rlim_max < needed) GTEST_SKIP() << "the hard file limit " << files.rlim_max << " is below " << needed;
    // The soft limit is raised to the hard one, which needs no privilege. It applies to the whole
    // process and stays raised after the test.
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

    RunningServer server;
    std::vector<std::unique_ptr<RawConnection>> idle, dripping;
    for (std::size_t i = 0; i < idle_count; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port(), 5s));
        idle.back()->send("GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        // ASSERT, so that the first connection turned away ends the test instead of thousands of
        // failures in a row; its number tells how far the server got.
        ASSERT_EQ(idle.back()->read_reply().status, 200) << "idle connection " << i;
    }
    for (std::size_t i = 0; i < dripping_count; ++i) {
        dripping.push_back(std::make_unique<RawConnection>(server.port(), 5s));
        dripping.back()->send("GET / HTTP/1.1\r\n");
    }
    std::atomic<bool> stop{false};
    std::thread drip([&] {
        while (!stop) {
            // One byte for each of the 1100 connections every half second: the server is woken for
            // all of them time and again without one request getting finished.
            for (auto& connection : dripping) connection->send("X");
            std::this_thread::sleep_for(500ms);
        }
    });
    for (int i = 0; i < 5; ++i) {
        expect_fresh_request_answered(server.port(), "among " + std::to_string(idle_count + dripping_count));
        std::this_thread::sleep_for(200ms);
    }
    stop = true;
    // The thread uses `dripping`, so it has to end before the vector is destroyed.
    drip.join();
}

TEST(HostileLoad, AtTheFileLimitTheLongestIdleConnectionsMakeRoomAndHandlersKeepTheirFiles) {
    constexpr rlim_t file_limit = 512;
    // What is left for connections once the handlers' descriptors are set apart.
    const std::size_t connections = file_limit - limits::descriptors_for_handlers;
    // The server runs as a process of its own so that the limit of 512 binds it alone; the test
    // holds more connections than that and needs its own descriptors.
    ServerProcess server(TEST_SERVER_PATH, temp_dir().string(), file_limit);
    const std::string get = "GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (std::size_t i = 0; i < connections + 250; ++i) {   // beyond the file limit itself
        idle.push_back(std::make_unique<RawConnection>(server.port(), 2s));
        idle.back()->send(get);
        // Each newcomer has to be answered, also after the server has run out of room, so it must
        // let an older connection go and not turn the new one away.
        ASSERT_EQ(idle.back()->read_reply().status, 200) << "connection " << i;
    }
    expect_fresh_request_answered(server.port(), "at the file limit");
    // Creating a session opens files in the server. It succeeds at the limit only if connections
    // have not used up the descriptors kept for handlers.
    RawConnection creating(server.port(), 5s);
    creating.send(json_post(with_length("{}"), "{}", "/api/create-session"));
    auto created = creating.read_reply();
    EXPECT_EQ(created.status, 200);
    EXPECT_NE(created.body.find("\"success\":true"), std::string::npos) << created.body;

    // The first connection has been idle since its single request, longer than the others, so it
    // must be among those given up.
    EXPECT_TRUE(idle.front()->closed_by_server()) << "the longest-idle connection was kept";
    // The newest one is used a second time, which shows that it was kept open and still works.
    idle.back()->send(get);
    EXPECT_EQ(idle.back()->read_reply().status, 200) << "the newest connection was closed";
}

}  // namespace
}  // namespace meshval::testing
