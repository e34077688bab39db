// The frame every route shares: the route table, 404/405, body rules,
// unhandled failures that end one request without ending the service, the
// names it answers to and the headers that keep other sites' pages out.
#include <unistd.h>

#include <climits>

#include "raw_client.h"
#include "support.h"

namespace meshval::testing {
namespace {

// Drives a running server over loopback HTTP and checks what its routes have in common, whichever
// handler answers. Ordinary requests go through the httplib client. Where the exact bytes, the
// Host fields or the timing of reads matter, the request is written by hand on a raw connection.
// Frame tests get sessions and JSON posts from their base fixture, while the Hosts tests share one
// server of their own, because allowed names come from an environment variable that must be set
// before that server is constructed. Sessions made by one test in Hosts therefore stay on the
// server for the next.
class Frame : public HttpTest {};

TEST_F(Frame, ServesThePageAndTheCatalog) {
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<html"), std::string::npos);

    // The query string must not take part in matching the route, so the catalog is asked for with
    // one it has no use for.
    auto catalog = client().Get("/api/test-structure?ignored=1");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->status, 200);
    auto json = nlohmann::json::parse(catalog->body);
    EXPECT_EQ(json["stages"].size(), 5u);
    EXPECT_EQ(json["test_cases"]["1"][0]["id"], "1.0");
    // The catalog is bare data, without the success flag that the envelopes of other API routes
    // carry.
    EXPECT_FALSE(json.contains("success"));

    // HEAD is answered by the route that serves GET, with the same status and no body.
    auto head = client().Head("/api/test-structure");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
}

// A reply larger than the socket takes at once is written in part by the
// thread that made it and finished by the loop; pipelined replies behind it
// keep their order, for a client that starts reading late.
TEST_F(Frame, LargeRepliesArriveWholeAndInOrderToAClientThatReadsLate) {
    using namespace std::chrono_literals;
    const std::string db = new_session();
    // 3 << 20 is 3,145,728 bytes of notes, which makes both the loaded results and the saved
    // database several megabytes long.
    const std::string notes(3 << 20, 'n');
    ASSERT_EQ(post("/api/save-test", {{"db_path", db}, {"stage_id", 1}, {"test_id", "1.1"}, {"status", "Passed"},
                                      {"notes", notes}})["success"],
              true);
    // The returned download_path is a bare file name: it goes into the download URL below and is
    // joined to the temp directory to read the same file from disk.
    const std::string copy = post("/api/save-db", {{"db_path", db}})["download_path"];

    const std::string load = nlohmann::json{{"db_path", db}}.dump();
    RawConnection late(server_->port(), 30s, 4096);
    // Three requests go out in one send, before any reply is read. Content-Length must equal the
    // size of load exactly, since the server takes the bytes after the body as the start of the
    // next request.
    ASSERT_TRUE(late.send("POST /api/load-results HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(load.size()) + "\r\n\r\n" + load +
                          "GET /api/download-report/" + copy + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                          "GET /api/test-structure HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Nothing is read for 300 ms, so that the server has time to fill the socket and be left with
    // unsent bytes. Without the pause the client could drain each reply as it is written.
    std::this_thread::sleep_for(300ms);

    RawReply loaded = late.read_reply();
    ASSERT_EQ(loaded.status, 200);
    EXPECT_EQ(nlohmann::json::parse(loaded.body)["test_results"]["1"]["1.1"]["notes"], notes);
    RawReply downloaded = late.read_reply();
    ASSERT_EQ(downloaded.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
    // database.
    EXPECT_TRUE(downloaded.body == read_file(temp_dir() / copy)) << downloaded.body.size() << " bytes";
    RawReply catalog = late.read_reply();
    ASSERT_EQ(catalog.status, 200);
    EXPECT_EQ(nlohmann::json::parse(catalog.body)["stages"].size(), 5u);
}

TEST_F(Frame, PathsWithoutARouteAre404AndWrongMethodsAre405) {
    // An empty allow stands for a reply without an Allow header, because get_header_value returns
    // an empty string for a field that is absent.
    struct Case { std::string method, path; int status; std::string allow; };
    // Paths match to the letter: other capitals or a trailing slash give 404. A download without a
    // name is a 404 too, while a/b.txt gets 405 for POST, so a name containing a slash still
    // belongs to the download route.
    const std::vector<Case> cases = {
        {"GET", "/api/x", 404, ""},
        {"GET", "/API/test-structure", 404, ""},
        {"GET", "/api/test-structure/", 404, ""},
        {"POST", "/api/save-test/", 404, ""},
        {"GET", "/api/download-report/", 404, ""},
        {"GET", "/index.html", 404, ""},
        {"GET", "/api/save-test", 405, "POST"},
        {"POST", "/", 405, "GET, HEAD"},
        {"PUT", "/api/test-structure", 405, "GET, HEAD"},
        {"DELETE", "/api/create-session", 405, "POST"},
        {"POST", "/api/download-report/a/b.txt", 405, "GET, HEAD"},
        {"POST", "/api/sessions", 405, "GET, HEAD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        httplib::Request req;
        req.method = c.method;
        req.path = c.path;
        // Requests other than GET carry a valid JSON object, so that a refusal can come from the
        // path or the method and not from the body rules.
        if (c.method != "GET") {
            req.body = "{}";
            req.set_header("Content-Type", "application/json");
        }
        auto res = client().send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Allow"), c.allow);
        // Refusals made before a handler runs are no envelopes, so the word success must not turn
        // up in them.
        EXPECT_EQ(res->body.find("success"), std::string::npos);
    }
}

TEST_F(Frame, RefusesBodiesThatAreNotOneJsonObject) {
    struct Case { std::string content_type, body; int status; };
    // The content type decides between 415 and going on, and the body then decides between 400 and
    // the handler. A longer word such as application/jsonx is refused, while a charset parameter
    // or other capitals are accepted. The byte \xff is not valid UTF-8, so a body that looks well
    // formed still fails to parse.
    const std::vector<Case> cases = {
        {"text/plain", "{}", 415},
        {"", "{}", 415},
        {"application/jsonx", "{}", 415},
        {"application/json", "[1]", 400},
        {"application/json", "null", 400},
        {"application/json", "\"text\"", 400},
        {"application/json", "{\"a\":", 400},
        {"application/json", "", 400},
        {"application/json", "{\"a\": \"\xff\"}", 400},
        {"application/json; charset=utf-8", "{}", 200},
        {"Application/JSON", "{}", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content_type + " " + c.body);
        httplib::Headers headers;
        if (!c.content_type.empty()) headers.emplace("Content-Type", c.content_type);
        auto res = client().Post("/api/load-results", headers, c.body, c.content_type.c_str());
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status) << res->body;
        if (c.status != 200) {
            EXPECT_FALSE(res->body.empty());
            EXPECT_EQ(res->body.find("success"), std::string::npos) << res->body;
        } else {
            // An empty object has no db_path, so this error comes from the handler itself and
            // proves that the body got past the content type and JSON checks.
            EXPECT_EQ(nlohmann::json::parse(res->body)["error"], "Invalid database path");
        }
    }
}

TEST_F(Frame, OversizedBodiesAre413AndTheServiceGoesOn) {
    // The notes alone are 16,777,217 bytes, one more than 16 MiB, so the body is over that size
    // before the JSON around them is counted.
    std::string body = "{\"notes\": \"" + std::string((16u << 20) + 1, 'x') + "\"}";
    auto res = client().Post("/api/load-results", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    // A small request after the refusal shows that the service still answers.
    EXPECT_EQ(post("/api/load-results", nlohmann::json::object())["error"], "Invalid database path");
}

TEST_F(Frame, NullIsKeptAndOnlyAbsentFieldsTakeTheirDefault) {
    // project_name is sent as null and tester_name is not sent at all: the first must come back as
    // null, the second as the empty string.
    auto db_path = new_session({{"project_name", nullptr}});
    auto info = post("/api/load-results", {{"db_path", db_path}})["project_info"];
    EXPECT_TRUE(info["project_name"].is_null());
    EXPECT_EQ(info["tester_name"], "");
}

TEST_F(Frame, AnUnhandledFailureIsAPlain500AndTheNextRequestIsServed) {
    // An array cannot be stored as a project name, and create-session answers
    // no failure of its own.
    auto res = client().Post("/api/create-session", R"({"project_name": [1, 2]})", "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    // EXCEPTION_WHAT is the header in which httplib can pass on an exception's text. Neither it
    // nor the body may tell the client what failed inside.
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
    EXPECT_EQ(res->body.find("project_name"), std::string::npos);
    EXPECT_FALSE(new_session().empty());
}

TEST_F(Frame, WholeNumbersBeyond64BitsAreRefusedByName) {
    auto db_path = new_session();
    // The first two lie one step outside the signed 64-bit range, above 9223372036854775807 and
    // below -9223372036854775808. The first would still fit an unsigned 64-bit integer, and the
    // third, with 30 digits, fits neither. Each must be refused, not wrapped or rounded to some
    // other stage.
    for (std::string number : {"9223372036854775808", "-9223372036854775809", "123456789012345678901234567890"}) {
        SCOPED_TRACE(number);
        // The body is put together as text because the digits have to reach the server unchanged,
        // and no C++ integer type could hold the longest of them in a json value.
        std::string body = R"({"db_path": ")" + db_path + R"(", "stage_id": )" + number +
                           R"(, "test_id": "1.1", "status": "Passed"})";
        auto res = client().Post("/api/save-test", body, "application/json");
        ASSERT_TRUE(res);
        auto reply = nlohmann::json::parse(res->body);
        EXPECT_EQ(reply["success"], false);
        EXPECT_NE(reply["error"].get<std::string>().find("stage_id"), std::string::npos) << reply;
    }
    // The refused saves must not have left a result under any stage.
    auto results = post("/api/load-results", {{"db_path", db_path}})["test_results"];
    EXPECT_TRUE(results.empty());
}

// A server started with two names of the lab's in MESHVAL_ALLOWED_HOSTS.
class Hosts : public ::testing::Test {
protected:
    // The variable is set before the server is constructed and removed right after, so that
    // servers started later in this process do not inherit the names. The value has blanks around
    // the names, a capital and an empty last item, so the list has to be trimmed, compared without
    // regard to case and read past its trailing comma.
    static void SetUpTestSuite() {
        setenv("MESHVAL_ALLOWED_HOSTS", " lab-gw.example,Bench-7 ,", 1);
        server_ = new RunningServer();
        unsetenv("MESHVAL_ALLOWED_HOSTS");
    }
    static void TearDownTestSuite() { delete server_; server_ = nullptr; }
    static inline RunningServer* server_ = nullptr;
};

// gethostname need not end a cut-off name with a zero byte. The array starts out zeroed and one
// byte is held back from the call, so the result is terminated in any case.
std::string machine_name() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// Each Host is served or refused alike on the page, the catalog and a save:
// a page of another site whose name resolves to this machine reads and
// changes nothing, while a browser that opened the service by its address
// or one of its names sees every reply as before.
TEST_F(Hosts, OnlyTheServersAddressesAndNamesAreServedOnEveryRoute) {
    // The number of hosts is part of the case: none sends no Host line, one empty string sends a
    // Host without a value, and two send the field twice.
    struct Case {
        std::string name;
        std::vector<std::string> hosts;   // a Host field each
        int status;                       // 200 served, 421 another site's name, 400 no single name
        std::string version = "1.1";
    };
    const std::string machine = machine_name();
    // The port 8755 is fixed text, whatever port the server listens on. Near misses are listed
    // beside the served names, so that matching by prefix, suffix or part of a name would fail
    // here: 127.0.0.1.evil.example begins like an address and is still a name.
    const std::vector<Case> cases = {
        {"IPv4 with the port", {"127.0.0.1:8755"}, 200},
        {"IPv6 with the port", {"[::1]:8755"}, 200},
        {"any IP address", {"10.1.2.3"}, 200},
        {"localhost", {"localhost"}, 200},
        {"localhost in capitals with a port", {"LOCALHOST:8755"}, 200},
        {"the machine's name", {machine}, 200},
        {"the machine's .local name", {machine + ".local:8755"}, 200},
        {"a name from the variable", {"lab-gw.example"}, 200},
        {"a name from the variable, case aside", {"bench-7:8755"}, 200},
        {"HTTP/1.0 without a Host", {}, 200, "1.0"},
        {"another site's name", {"evil.example"}, 421},
        {"another site's name with the port", {"evil.example:8755"}, 421},
        {"a name one letter off", {"lab-gw.exampke"}, 421},
        {"localhost one letter off", {"localhosy"}, 421},
        {"an address as a subdomain", {"127.0.0.1.evil.example"}, 421},
        {"an IPv6 address without brackets", {"::1"}, 421},
        {"an unclosed bracket", {"[::1"}, 421},
        {"a port that is no number", {"localhost:80x"}, 421},
        {"an empty Host", {""}, 400},
        {"two Host fields", {"127.0.0.1", "evil.example"}, 400},
        {"HTTP/1.1 without a Host", {}, 400},
    };
    auto c = server_->client();
    const std::string db = nlohmann::json::parse(c.Post("/api/create-session", "{}", "application/json")->body)["db_path"];
    // This lambda captures the client c declared above. The loop below names its case c as well,
    // but the lambda stays bound to the client.
    auto stored_notes = [&] {
        auto loaded = c.Post("/api/load-results", nlohmann::json{{"db_path", db}}.dump(), "application/json");
        return nlohmann::json::parse(loaded->body)["test_results"]["1"]["1.1"]["notes"];
    };
    // Drops the five characters of \":8755\", so evil.example:8755 becomes evil.example. Other
    // text, such as localhost:80x, is returned whole.
    auto without_port = [](std::string host) { return host.ends_with(":8755") ? host.substr(0, host.size() - 5) : host; };
    for (const auto& c : cases) {
        // The notes hold the case's own name, so a save that was answered but not stored would
        // show the notes of an earlier case.
        const std::string save = nlohmann::json{{"db_path", db}, {"stage_id", 1}, {"test_id", "1.1"},
                                                {"status", "Passed"}, {"notes", c.name}}
                                     .dump();
        for (const std::string route : {"GET /", "GET /api/test-structure", "POST /api/save-test"}) {
            SCOPED_TRACE(c.name + ": " + route);
            const bool post = route.starts_with("POST"), api = route != "GET /";
            std::string request = route + " HTTP/" + c.version + "\r\n";
            for (const auto& host : c.hosts) request += "Host: " + host + "\r\n";
            if (post) request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(save.size()) + "\r\n";
            request += "\r\n" + (post ? save : "");
            // The session file is read before the request goes out, to be compared byte for byte
            // after a refusal.
            const std::string before = read_file(db);

            // A new connection for each request keeps one reply, or a close after a refusal, from
            // affecting the next. The request is written raw because the client would supply a
            // Host of its own when there is none.
            RawConnection connection(server_->port());
            connection.send(request);
            const RawReply reply = connection.read_reply();
            ASSERT_EQ(reply.status, c.status) << reply.head << "\n" << reply.body;
            if (c.status == 200) {
                EXPECT_EQ(reply.field("Content-Type"), api ? "application/json" : "text/html; charset=utf-8");
                if (post) {
                    EXPECT_EQ(reply.body, R"({"success":true})");
                    EXPECT_EQ(stored_notes(), c.name);
                }
                continue;
            }
            EXPECT_EQ(read_file(db), before) << "a refused request changed the session";
            if (c.status == 400) {
                // A missing, empty or doubled Host gets plain text on API routes as well, unlike
                // the 421 below, which takes the form of the route.
                EXPECT_EQ(reply.field("Content-Type"), "text/plain; charset=utf-8");
                EXPECT_NE(reply.body.find("Host field"), std::string::npos) << reply.body;
                continue;
            }
            // The refusal names the Host and the setting that adds it, in an envelope for the API.
            std::string error = reply.body;
            if (api) {
                EXPECT_EQ(reply.field("Content-Type"), "application/json");
                auto envelope = nlohmann::json::parse(reply.body);
                EXPECT_EQ(envelope["success"], false);
                error = envelope["error"];
            } else {
                EXPECT_EQ(reply.field("Content-Type"), "text/html; charset=utf-8");
                EXPECT_NE(reply.body.find("<title>"), std::string::npos);
            }
            // hosts[0] exists here: the cases with an empty list expect 200 or 400 and have left
            // the loop body by now.
            EXPECT_NE(error.find(without_port(c.hosts[0])), std::string::npos) << error;
            EXPECT_NE(error.find("MESHVAL_ALLOWED_HOSTS"), std::string::npos) << error;
        }
    }
}

// Every kind of reply keeps other sites' pages from framing, sniffing or
// reading it; only the page may run a script or a style, and only its own.
TEST_F(Hosts, EveryReplyCarriesThePoliciesAndThePageAllowsOnlyItsOwnParts) {
    auto c = server_->client();
    const std::string db = nlohmann::json::parse(c.Post("/api/create-session", "{}", "application/json")->body)["db_path"];
    const std::string report =
        nlohmann::json::parse(c.Post("/api/export-report", nlohmann::json{{"db_path", db}, {"format", "csv"}}.dump(),
                                     "application/json")
                                  ->body)["report_path"];
    struct Case { std::string name; httplib::Result res; int status; };
    httplib::Headers evil{{"Host", "evil.example"}};
    // Filled with push_back because httplib::Result can be moved but not copied, which an
    // initializer list would need.
    std::vector<Case> cases;
    cases.push_back({"the page", c.Get("/"), 200});
    cases.push_back({"the catalog", c.Get("/api/test-structure"), 200});
    cases.push_back({"an envelope", c.Post("/api/load-results", "{}", "application/json"), 200});
    // The checks after the loop reach this download as cases[3], so its place in the list must
    // stay the same.
    cases.push_back({"a download", c.Get(("/api/download-report/" + report).c_str()), 200});
    cases.push_back({"a 404", c.Get("/nothing"), 404});
    // A Host given in the headers replaces the one the client would send, so the connection still
    // goes to the test server.
    cases.push_back({"a 421 page", c.Get("/", evil), 421});
    cases.push_back({"a 421 envelope", c.Get("/api/sessions", evil), 421});
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.res);
        const auto& res = *k.res;
        EXPECT_EQ(res.status, k.status);
        EXPECT_EQ(res.get_header_value("X-Frame-Options"), "DENY");
        EXPECT_EQ(res.get_header_value("X-Content-Type-Options"), "nosniff");
        EXPECT_EQ(res.get_header_value("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(res.get_header_value("Cross-Origin-Opener-Policy"), "same-origin");
        EXPECT_EQ(res.get_header_value("Cross-Origin-Resource-Policy"), "same-origin");
        const std::string policy = res.get_header_value("Content-Security-Policy");
        // frame-ancestors and base-uri do not fall back to default-src, so the policy has to name
        // them even where everything else is 'none'.
        EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
        EXPECT_NE(policy.find("base-uri 'none'"), std::string::npos) << policy;
        // Rules out 'unsafe-inline' and 'unsafe-eval' with one search, since both contain the
        // word.
        EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
        if (k.name != "the page") {
            // rfind from position 0 finds the text only at the very start, so this tests a prefix.
            EXPECT_EQ(policy.rfind("default-src 'none';", 0), 0u) << policy;
            EXPECT_EQ(policy.find("script-src"), std::string::npos) << policy;
            continue;
        }
        // One hash for the one inline script, one for the one inline style.
        for (const std::string directive : {"script-src", "style-src"}) {
            auto at = policy.find(directive + " 'sha256-");
            ASSERT_NE(at, std::string::npos) << policy;
            auto end = policy.find(';', at);
            // What follows the directive's name and a space must be 53 characters: 8 for the
            // opening quote and sha256-, 44 for a 32-byte hash in base64, and 1 for the closing
            // quote. A second source would make it longer. If no semicolon follows, end is npos
            // and substr stops at the end of the policy.
            EXPECT_EQ(policy.substr(at + directive.size() + 1, end - at - directive.size() - 1).size(), 53u) << policy;
        }
        for (const char* directive : {"default-src 'none'", "connect-src 'self'", "form-action 'self'", "img-src data:"})
            EXPECT_NE(policy.find(directive), std::string::npos) << directive << " in " << policy;
    }
    // A download keeps its type and name.
    EXPECT_EQ(cases[3].res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
    EXPECT_EQ(cases[3].res->get_header_value("Content-Disposition"), "attachment; filename=\"" + report + "\"");
}

// The first server holds the port for the whole test. errno is read right after bind, before
// another call can overwrite it, and must give the reason as a port already in use.
TEST(StartUp, ASecondServerOnATakenPortFailsToBind) {
    RunningServer running;
    Server second(test_workspace());
    EXPECT_FALSE(second.bind("127.0.0.1", running.port()));
    EXPECT_EQ(errno, EADDRINUSE);
}

}  // namespace
}  // namespace meshval::testing
