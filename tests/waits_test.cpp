// No wait holds up another tester: while a session is locked from outside,
// or a burst of requests waits for free file names, everyone else is served
// at the usual speed, and every waiting request is answered in bounded time.
#include <future>
#include <mutex>
#include <set>

#include "api/envelope.h"
#include "support.h"

namespace meshval::testing {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sanitizers slow every request several times over; a request stalled behind
// a wait is held for seconds either way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto usual_speed = 1000ms;
#else
constexpr auto usual_speed = 150ms;
#endif

struct Answer {
    json reply;   // the envelope, or the HTTP status of any other answer (0: none)
    Clock::duration took{};
    bool succeeded() const { return reply.is_object() && reply["success"] == true; }
};

// One request on a connection of its own, timed from its sending.
Answer timed_post(int port, const std::string& path, const json& body) {
    httplib::Client http("127.0.0.1", port);
    http.set_read_timeout(30, 0);
    const auto sent = Clock::now();
    auto res = http.Post(path.c_str(), body.dump(), "application/json");
    return {res && res->status == 200 ? json::parse(res->body) : json(res ? res->status : 0), Clock::now() - sent};
}

// The requests of a tester the waits are not about, again and again until
// `busy` ends: the slowest of them, and any that failed.
class Bystander {
public:
    Bystander(int port, fs::path session) : port_(port), session_(std::move(session)) {
        thread_ = std::thread([this] {
            for (int i = 0; !done_; ++i) {
                const json saved = {{"db_path", session_}, {"stage_id", 1}, {"test_id", "1." + std::to_string(i % 9)},
                                    {"status", "Passed"}};
                note("save-test", timed_post(port_, "/api/save-test", saved));
                note("load-results", timed_post(port_, "/api/load-results", {{"db_path", session_}}));
                httplib::Client http("127.0.0.1", port_);
                for (const char* page : {"/", "/api/test-structure"}) {
                    const auto sent = Clock::now();
                    auto res = http.Get(page);
                    note(page, {res && res->status == 200 ? json{{"success", true}} : json(page), Clock::now() - sent});
                }
                std::this_thread::sleep_for(50ms);
            }
        });
    }
    ~Bystander() { finish(); }

    void finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Clock::duration slowest() const { return slowest_; }
    const std::string& slowest_request() const { return slowest_request_; }
    int requests() const { return requests_; }
    const std::vector<std::string>& failures() const { return failures_; }

private:
    void note(const std::string& request, const Answer& answer) {
        ++requests_;
        if (answer.took > slowest_) {
            slowest_ = answer.took;
            slowest_request_ = request;
        }
        if (!answer.succeeded()) failures_.push_back(answer.reply.dump());
    }

    int port_;
    fs::path session_;
    std::atomic<bool> done_{false};
    Clock::duration slowest_{};
    std::string slowest_request_;
    int requests_ = 0;
    std::vector<std::string> failures_;
    std::thread thread_;
};

void expect_usual_speed(Bystander& bystander) {
    bystander.finish();
    EXPECT_GT(bystander.requests(), 8);
    EXPECT_TRUE(bystander.failures().empty()) << bystander.failures().front();
    EXPECT_LT(bystander.slowest(), usual_speed)
        << bystander.slowest_request() << " took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(bystander.slowest()).count() << " ms";
}

class Waits : public HttpTest {
protected:
    int port() const { return server_->port(); }
};

// However the session is locked, and however many requests queue on it,
// each is answered with the engine's message within its busy timeout (5 s)
// of its arrival, not after those ahead of it have had theirs.
TEST_F(Waits, ASessionLockedFromOutsideAnswersEveryQueuedRequestAndHoldsUpNoOther) {
    struct Case {
        const char* lock;
        bool reads_wait;   // an exclusive lock keeps readers out as well
    };
    for (const Case& c : {Case{"BEGIN IMMEDIATE", false}, Case{"BEGIN EXCLUSIVE", true}}) {
        SCOPED_TRACE(c.lock);
        const fs::path locked = session_file(temp_dir() / (std::string("locked-") + c.lock[6] + ".db"));
        const fs::path other = session_file(temp_dir() / (std::string("other-") + c.lock[6] + ".db"));
        SQLite::Database holder(locked.string(), SQLite::OPEN_READWRITE);
        holder.exec(c.lock);
        holder.exec("INSERT INTO test_results (stage_id, test_id, status) VALUES (1, '1.0', 'held')");

        Bystander bystander(port(), other);
        std::vector<std::future<Answer>> saves, reads;
        for (int i = 0; i < 12; ++i) {
            saves.push_back(std::async(std::launch::async, [&, i] {
                return timed_post(port(), "/api/save-test",
                                  {{"db_path", locked}, {"stage_id", 2}, {"test_id", "2." + std::to_string(i)},
                                   {"status", "Passed"}});
            }));
            reads.push_back(std::async(std::launch::async,
                                       [&] { return timed_post(port(), "/api/load-results", {{"db_path", locked}}); }));
        }
        for (auto& save : saves) {
            Answer answer = save.get();
            EXPECT_EQ(answer.reply, failure("database is locked"));
            EXPECT_LT(answer.took, 6s);
        }
        for (auto& read : reads) {
            Answer answer = read.get();
            if (c.reads_wait) EXPECT_EQ(answer.reply, failure("database is locked"));
            else EXPECT_TRUE(answer.succeeded()) << answer.reply;
            EXPECT_LT(answer.took, 6s);
        }
        expect_usual_speed(bystander);

        holder.exec("ROLLBACK");
        EXPECT_EQ(post("/api/save-test", {{"db_path", locked}, {"stage_id", 2}, {"test_id", "2.0"}, {"status", "Passed"}}),
                  (json{{"success", true}}));
    }
}

// Every file's name carries its second, so of a burst in one second all but
// one wait for later seconds, as timers: each is answered with a file of its
// own or, past ten seconds' names, refused with the reason, and everyone
// else, on that session too, goes on at the usual speed.
TEST_F(Waits, ABurstWaitingForFreeNamesIsAnsweredAndHoldsUpNoOther) {
    const fs::path session = session_file(temp_dir() / "burst.db");
    struct Case {
        const char* route;
        json body;
        int requests;
        const char* answer_field;
        const char* prefix;
    };
    const Case cases[] = {
        {"/api/export-report", {{"db_path", session}, {"format", "csv"}}, 12, "report_path", "mesh_report_"},
        {"/api/create-session", {{"project_name", "Burst"}, {"tester_name", "Ana"}}, 30, "db_path", "mesh_test_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.route);
        Bystander bystander(port(), session);
        wait_for_fresh_second();
        std::vector<std::future<Answer>> burst;
        for (int i = 0; i < c.requests; ++i)
            burst.push_back(std::async(std::launch::async, [&] { return timed_post(port(), c.route, c.body); }));
        std::set<std::string> files;
        int refused = 0;
        for (auto& request : burst) {
            Answer answer = request.get();
            EXPECT_LT(answer.took, 12s);
            if (answer.succeeded()) {
                const std::string name = fs::path(answer.reply[c.answer_field].get<std::string>()).filename();
                EXPECT_TRUE(files.insert(name).second) << name << " handed out twice";
                EXPECT_TRUE(fs::is_regular_file(temp_dir() / name)) << name;
            } else {
                ++refused;
                EXPECT_EQ(answer.reply, failure(std::string("No free file name for ") + c.prefix + " files"));
            }
        }
        EXPECT_GE(files.size(), std::min(c.requests, name_tries - 1));
        EXPECT_EQ(files.size() + std::size_t(refused), std::size_t(c.requests));
        expect_usual_speed(bystander);
    }
}

}  // namespace
}  // namespace meshval::testing
