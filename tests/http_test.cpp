// The frame every route shares: the route table, 404/405, body rules, and
// unhandled failures that end one request without ending the service.
#include "raw_client.h"
#include "support.h"

namespace meshval::testing {
namespace {

class Frame : public HttpTest {};

TEST_F(Frame, ServesThePageAndTheCatalog) {
    auto page = client().Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<html"), std::string::npos);

    auto catalog = client().Get("/api/test-structure?ignored=1");
    ASSERT_TRUE(catalog);
    EXPECT_EQ(catalog->status, 200);
    auto json = nlohmann::json::parse(catalog->body);
    EXPECT_EQ(json["stages"].size(), 5u);
    EXPECT_EQ(json["test_cases"]["1"][0]["id"], "1.0");
    EXPECT_FALSE(json.contains("success"));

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
    const std::string notes(3 << 20, 'n');
    ASSERT_EQ(post("/api/save-test", {{"db_path", db}, {"stage_id", 1}, {"test_id", "1.1"}, {"status", "Passed"},
                                      {"notes", notes}})["success"],
              true);
    const std::string copy = post("/api/save-db", {{"db_path", db}})["download_path"];

    const std::string load = nlohmann::json{{"db_path", db}}.dump();
    RawConnection late(server_->port(), 30s, 4096);
    ASSERT_TRUE(late.send("POST /api/load-results HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                          "Content-Length: " + std::to_string(load.size()) + "\r\n\r\n" + load +
                          "GET /api/download-report/" + copy + " HTTP/1.1\r\nHost: t\r\n\r\n"
                          "GET /api/test-structure HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::this_thread::sleep_for(300ms);

    RawReply loaded = late.read_reply();
    ASSERT_EQ(loaded.status, 200);
    EXPECT_EQ(nlohmann::json::parse(loaded.body)["test_results"]["1"]["1.1"]["notes"], notes);
    RawReply downloaded = late.read_reply();
    ASSERT_EQ(downloaded.status, 200);
    EXPECT_TRUE(downloaded.body == read_file(temp_dir() / copy)) << downloaded.body.size() << " bytes";
    RawReply catalog = late.read_reply();
    ASSERT_EQ(catalog.status, 200);
    EXPECT_EQ(nlohmann::json::parse(catalog.body)["stages"].size(), 5u);
}

TEST_F(Frame, PathsWithoutARouteAre404AndWrongMethodsAre405) {
    struct Case { std::string method, path; int status; std::string allow; };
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
        if (c.method != "GET") {
            req.body = "{}";
            req.set_header("Content-Type", "application/json");
        }
        auto res = client().send(req);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->get_header_value("Allow"), c.allow);
        EXPECT_EQ(res->body.find("success"), std::string::npos);
    }
}

TEST_F(Frame, RefusesBodiesThatAreNotOneJsonObject) {
    struct Case { std::string content_type, body; int status; };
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
            EXPECT_EQ(nlohmann::json::parse(res->body)["error"], "Invalid database path");
        }
    }
}

TEST_F(Frame, OversizedBodiesAre413AndTheServiceGoesOn) {
    std::string body = "{\"notes\": \"" + std::string((16u << 20) + 1, 'x') + "\"}";
    auto res = client().Post("/api/load-results", body, "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 413);
    EXPECT_EQ(post("/api/load-results", nlohmann::json::object())["error"], "Invalid database path");
}

TEST_F(Frame, NullIsKeptAndOnlyAbsentFieldsTakeTheirDefault) {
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
    EXPECT_FALSE(res->has_header("EXCEPTION_WHAT"));
    EXPECT_EQ(res->body.find("project_name"), std::string::npos);
    EXPECT_FALSE(new_session().empty());
}

TEST_F(Frame, WholeNumbersBeyond64BitsAreRefusedByName) {
    auto db_path = new_session();
    for (std::string number : {"9223372036854775808", "-9223372036854775809", "123456789012345678901234567890"}) {
        SCOPED_TRACE(number);
        std::string body = R"({"db_path": ")" + db_path + R"(", "stage_id": )" + number +
                           R"(, "test_id": "1.1", "status": "Passed"})";
        auto res = client().Post("/api/save-test", body, "application/json");
        ASSERT_TRUE(res);
        auto reply = nlohmann::json::parse(res->body);
        EXPECT_EQ(reply["success"], false);
        EXPECT_NE(reply["error"].get<std::string>().find("stage_id"), std::string::npos) << reply;
    }
    auto results = post("/api/load-results", {{"db_path", db_path}})["test_results"];
    EXPECT_TRUE(results.empty());
}

TEST(StartUp, ASecondServerOnATakenPortFailsToBind) {
    RunningServer running;
    Server second(test_workspace());
    EXPECT_FALSE(second.bind("127.0.0.1", running.port()));
    EXPECT_EQ(errno, EADDRINUSE);
}

}  // namespace
}  // namespace meshval::testing
