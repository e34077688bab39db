// Every route over HTTP against the server as a child process, next to the
// limit the same work reaches without meshval in the way: the same SQLite
// statements run in-process straight on the engine, nginx serving the same
// bytes as a static file (when nginx is on the machine; otherwise those rows
// have no limit), or (for routes that create a file) the in-process
// cost that handlers_bench measured. With --baseline, save-test also runs
// against an earlier build's server beside this one, in the same seconds.
// Prints one table, with the targets it has figures for marked, and the
// server's memory; a missed target never fails the run.
//
//   routes_bench [--seconds=3] [--handlers=FILE] [--routes=NAME,...] [--server=BINARY]
//                [--baseline=BINARY]                         (routes_bench --help says more)
//
// Routes that create a file get one new name a second at most, so they are
// timed one request a second and their "req/s" is 1 / median latency.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "bench_support.h"
#include "clock_support.h"
#include "process_stats.h"
#include "raw_client.h"
#include "server/server.h"
#include "server_process.h"
#include "usage.h"

namespace {

using namespace meshval;
using namespace meshval::bench;
using nlohmann::json;

// ------------------------------------------------------------ measurement

// Each side of a throughput cell runs in this many slices, taking turns with the other.
constexpr int slices_per_side = 6;
constexpr int once_rounds = 9;

// One request of one client: false when it was not answered as expected.
using Request = std::function<bool(long n)>;
using MakeClient = std::function<Request(int client)>;
// The CPU time so far of whatever serves the requests.
using CpuClock = std::function<double()>;

CpuClock cpu_of(pid_t pid) {
    return [pid] { return process_cpu_seconds(pid); };
}

// The latencies of timed runs of the same work, and the serving side's CPU time in them (-1 when unknown).
struct Slice {
    std::vector<double> ms;
    std::size_t failures = 0;
    double seconds = 0, cpu_seconds = -1;

    void add(bool ok, double took) {
        if (ok) ms.push_back(took);
        else ++failures;
    }
};

// `clients` threads, each with a client of its own made (and used once, to
// open its connection or warm its caches) before the clock starts, for `seconds`.
Slice run_clients(int clients, double seconds, const MakeClient& make_client, const CpuClock& serving_cpu) {
    std::vector<Slice> each(static_cast<std::size_t>(clients));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    Clock::time_point deadline;
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Request request = make_client(c);
            request(0);
            ++ready;
            while (!go) std::this_thread::yield();
            auto& mine = each[std::size_t(c)];
            mine.ms.reserve(1 << 16);
            for (long n = 1; Clock::now() < deadline; ++n) {
                auto start = Clock::now();
                bool ok = request(n);
                mine.add(ok, ms_since(start));
            }
        });
    }
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double cpu_before = serving_cpu();
    auto started = Clock::now();
    deadline = started + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    go = true;
    for (auto& t : threads) t.join();
    Slice slice{{}, 0, std::chrono::duration<double>(Clock::now() - started).count(), serving_cpu() - cpu_before};
    for (const auto& mine : each) {
        slice.ms.insert(slice.ms.end(), mine.ms.begin(), mine.ms.end());
        slice.failures += mine.failures;
    }
    return slice;
}

// The figures of one or more slices of the same work.
struct Cell {
    std::size_t requests = 0, failures = 0;
    double seconds = 0, p50_ms = 0, p99_ms = 0;
    double cpu_us = -1;   // CPU time of the serving side per request; -1 when unknown
    bool measured = false;
    double per_second() const { return seconds > 0 ? double(requests) / seconds : 0; }
};

Cell combine(const std::vector<Slice>& slices) {
    Slice all{{}, 0, 0, 0};
    for (const auto& slice : slices) {
        all.ms.insert(all.ms.end(), slice.ms.begin(), slice.ms.end());
        all.failures += slice.failures;
        all.seconds += slice.seconds;
        all.cpu_seconds = all.cpu_seconds < 0 || slice.cpu_seconds < 0 ? -1 : all.cpu_seconds + slice.cpu_seconds;
    }
    std::sort(all.ms.begin(), all.ms.end());
    Cell cell{all.ms.size(), all.failures, all.seconds, quantile(all.ms, 50), quantile(all.ms, 99), -1, true};
    if (all.cpu_seconds >= 0 && cell.requests > 0) cell.cpu_us = all.cpu_seconds * 1e6 / double(cell.requests);
    return cell;
}

// ------------------------------------------------------------- save-test

// A session without results under a name of its own, for a run that writes into it.
fs::path fresh_session(const std::string& what) { return make_session(fresh_path(what)); }

// A few inserts, then mostly updates, as in a real session: each writer keeps
// to 20 tests of its own stage.
struct Save {
    int stage;
    std::string test_id, status, notes, tester;
};
constexpr int ids_per_writer = 20;
constexpr int saves_per_cycle = ids_per_writer * 3;

Save nth_save(int writer, long n) {
    return {writer % 5 + 1, std::to_string(writer) + "." + std::to_string(n % ids_per_writer),
            n % 3 ? "Passed" : "Failed", "run " + std::to_string(n % saves_per_cycle),
            "writer " + std::to_string(writer)};
}

// save-test's statements on a connection of their own, as the route opens one
// per request: the look-up and the insert or update in one write transaction.
// False when the save was not recorded.
bool save_on_own_connection(const fs::path& session, const Save& s) {
    try {
        Connection connection(session, session_open_flags);
        SQLite::Database& db = connection.db;
        SQLite::Transaction transaction(db, SQLite::TransactionBehavior::IMMEDIATE);
        SQLite::Statement lookup(db, "SELECT 1 FROM test_results WHERE stage_id = ? AND test_id = ? LIMIT 1");
        SQLite::bind(lookup, s.stage, s.test_id);
        const bool exists = lookup.executeStep();
        lookup.reset();   // its read ends before the write
        SQLite::Statement write(db, exists ? "UPDATE test_results SET status = ?, notes = ?, tester = ?, timestamp = ? "
                                             "WHERE stage_id = ? AND test_id = ?"
                                           : "INSERT INTO test_results (status, notes, tester, timestamp, stage_id, test_id) "
                                             "VALUES (?, ?, ?, ?, ?, ?)");
        SQLite::bind(write, s.status, s.notes, s.tester, display_time(), s.stage, s.test_id);
        write.exec();
        transaction.commit();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// ------------------------------------------------------------------ HTTP

// Every request is made as bytes before the clock starts and goes over one
// raw keep-alive connection: a general client library parses and allocates
// far more per request, and its CPU time is taken from the server it measures.
std::string request_bytes(std::string_view method, std::string_view path, std::string_view body = {},
                          std::string_view type = "application/json") {
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: meshval-bench\r\n";
    if (!body.empty())
        request += "Content-Type: " + std::string(type) + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + std::string(body);
}

std::string post_request(std::string_view path, const json& body) { return request_bytes("POST", path, body.dump()); }
const std::string structure_request = request_bytes("GET", "/api/test-structure");

// A body naming `session`, with `more` fields.
json naming(const fs::path& session, json more = json::object()) {
    more["db_path"] = session.string();
    return more;
}

// upload-db's form, its one part the file.
std::string upload_request(const std::string& bytes) {
    const std::string boundary = "meshval-bench-form";
    return request_bytes("POST", "/api/upload-db",
                         "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"campaign.db\"\r\n" +
                             "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n",
                         "multipart/form-data; boundary=" + boundary);
}

// A keep-alive connection to the server that is opened again when closed.
class LoadConnection {
public:
    explicit LoadConnection(int port) : port_(port) {}

    // The reply to `request`, or status 0 when none came back whole.
    testing::RawReply exchange(const std::string& request) {
        testing::RawReply reply;
        try {
            if (!connection_) connection_.emplace(port_);
        } catch (const std::exception&) {
            return reply;
        }
        if (connection_->send(request)) reply = connection_->read_reply();
        if (reply.status == 0 || reply.field("Connection") == "close") connection_.reset();
        return reply;
    }

private:
    int port_;
    std::optional<testing::RawConnection> connection_;
};

bool succeeded(const testing::RawReply& reply) {
    return reply.status == 200 && reply.body.find(R"("success":true)") != std::string::npos;
}

// Clients each going round requests of their own. A reply counts when it is
// a 200 of `expected_size` bytes, or (`expected_size` 0) a success.
MakeClient http(int port, std::function<std::vector<std::string>(int client)> requests_for, std::size_t expected_size = 0) {
    return [=](int c) -> Request {
        auto connection = std::make_shared<LoadConnection>(port);
        auto requests = std::make_shared<const std::vector<std::string>>(requests_for(c));
        return [=](long n) {
            auto reply = connection->exchange((*requests)[std::size_t(n) % requests->size()]);
            return expected_size ? reply.status == 200 && reply.body.size() == expected_size : succeeded(reply);
        };
    };
}

MakeClient http_same(int port, const std::string& request, std::size_t expected_size = 0) {
    return http(port, [request](int) { return std::vector{request}; }, expected_size);
}

// Clients saving into `session`, each its own cycle of saves.
MakeClient http_saves(int port, const fs::path& session) {
    return http(port, [session](int writer) {
        std::vector<std::string> requests;
        for (long n = 0; n < saves_per_cycle; ++n) {
            Save s = nth_save(writer, n);
            requests.push_back(post_request("/api/save-test", naming(session, {{"stage_id", s.stage}, {"test_id", s.test_id},
                                                                               {"status", s.status}, {"notes", s.notes},
                                                                               {"tester", s.tester}})));
        }
        return requests;
    });
}

MakeClient http_loads(int port, const fs::path& session) {
    return http_same(port, post_request("/api/load-results", naming(session)));
}

// ------------------------------------------------------ the limits in-process

json value_json(const Value& value) {
    return std::visit(
        [](const auto& v) -> json {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::monostate>) return nullptr;
            else if constexpr (std::is_same_v<T, Blob>) return v.bytes;
            else return v;
        },
        value);
}

std::string key_text(const Value& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    return value_json(value).dump();
}

// load-results' reads and the same reply, as bytes ready to send.
std::string load_directly(const fs::path& session) {
    Session contents = read_directly(session);
    json project = json::object(), results = json::object();
    for (const auto& [name, value] : contents.project) project[key_text(name)] = value_json(value);
    for (const auto& stage : contents.results) {
        auto& tests = results[key_text(stage.stage_id)];
        if (!tests.is_object()) tests = json::object();
        for (const auto& [test_id, r] : stage.tests)
            tests[key_text(test_id)] = {{"status", value_json(r.status)}, {"notes", value_json(r.notes)},
                                        {"tester", value_json(r.tester)}, {"timestamp", value_json(r.timestamp)}};
    }
    return json{{"success", true}, {"project_info", std::move(project)}, {"test_results", std::move(results)}}.dump();
}

// save-test's statements in-process, with a connection per save as the handler does.
MakeClient direct_save(const fs::path& session) {
    return [session](int writer) -> Request {
        auto saves = std::make_shared<std::vector<Save>>();
        for (long n = 0; n < saves_per_cycle; ++n) saves->push_back(nth_save(writer, n));
        return [session, saves](long n) { return save_on_own_connection(session, (*saves)[std::size_t(n) % saves->size()]); };
    };
}

MakeClient direct_load(const fs::path& session) {
    return [session](int) -> Request {
        return [session](long) {
            try {
                return !load_directly(session).empty();
            } catch (const std::exception&) {
                return false;
            }
        };
    };
}

// ------------------------------------------------ a session locked from outside

// Another program holds one session's write lock (a tester's SQLite tool, a
// copy script), and twelve saves wait on it, each answered "database is
// locked" after its 5 s and sent again, while a row's clients work on other
// sessions. Held only while meshval's slices of the row run.
class LockedSession {
public:
    LockedSession(int port, fs::path session) : port_(port), session_(std::move(session)) {}
    LockedSession(const LockedSession&) = delete;
    LockedSession& operator=(const LockedSession&) = delete;
    ~LockedSession() { release(); }

    void hold() {
        holder_.emplace(session_, SQLite::OPEN_READWRITE, false);
        holder_->db.exec("BEGIN IMMEDIATE");
        holder_->db.exec("INSERT INTO test_results (stage_id, test_id, status) VALUES (1, 'held', 'held')");
        held_ = true;
        const std::string save =
            post_request("/api/save-test", naming(session_, {{"stage_id", 1}, {"test_id", "1.0"}, {"status", "Passed"}}));
        for (int i = 0; i < waiting_saves; ++i)
            waiting_.emplace_back([this, save] {
                LoadConnection connection(port_);
                while (held_) connection.exchange(save);
            });
        // The saves are queued before the row's clients start.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }

    // The lock goes, and the saves still waiting are answered at once.
    void release() {
        if (!holder_) return;
        held_ = false;
        holder_.reset();
        for (auto& thread : waiting_) thread.join();
        waiting_.clear();
    }

    static constexpr int waiting_saves = 12;

private:
    int port_;
    fs::path session_;
    std::optional<Connection> holder_;
    std::atomic<bool> held_{false};
    std::vector<std::thread> waiting_;
};

// -------------------------------------------------------------- nginx

// Debian's nginx, the static-file limit where it is installed.
constexpr const char* nginx_binary = "/usr/sbin/nginx";

int free_loopback_port() {
    FileHandle sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// nginx in the foreground as a child, one worker a core, serving `files` as
// static files on a loopback port, with its config, pid file, temporary
// paths and error log in a folder of the benchmark's workspace.
class Nginx {
public:
    explicit Nginx(const std::map<std::string, std::string>& files) {
        const fs::path dir = temp_dir() / "nginx";
        fs::create_directories(dir / "root");
        fs::create_directories(dir / "temp");
        for (const auto& [name, bytes] : files) testing::write_file(dir / "root" / name, bytes);
        port_ = free_loopback_port();
        if (port_ <= 0) throw std::runtime_error("no free port for nginx");
        const std::string d = dir.string(), conf_path = d + "/nginx.conf", log = d + "/error.log";
        std::ofstream conf(conf_path, std::ios::trunc);
        conf << "daemon off;\n" << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes auto;\n"
             << "pid " << d << "/nginx.pid;\nerror_log " << log << " warn;\n"
             << "events { worker_connections 256; }\nhttp {\n  access_log off;\n";
        for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf << "  " << temp << "_temp_path " << d << "/temp/" << temp << ";\n";
        conf << "  sendfile on;\n  tcp_nodelay on;\n  keepalive_requests 10000000;\n  keepalive_timeout 60s;\n"
             << "  types { application/json json; application/vnd.sqlite3 db; }\n"
             << "  default_type application/octet-stream;\n"
             // A queue of its own for each worker: the kernel spreads the
             // clients' connections over them, as they would be on a busy site.
             << "  server {\n    listen 127.0.0.1:" << port_ << " reuseport;\n    root " << d << "/root;\n  }\n}\n";
        conf.close();
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            execl(nginx_binary, nginx_binary, "-e", log.c_str(), "-p", d.c_str(), "-c", conf_path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 250; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
            try {
                testing::RawConnection probe(port_);
                return;
            } catch (const std::exception&) {
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx exited at start: " + testing::read_file(log));
            }
        }
        stop();
        throw std::runtime_error("nginx did not start listening");
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;
    ~Nginx() { stop(); }

    int port() const { return port_; }

    // The master's and its workers' CPU time.
    double cpu_seconds() const {
        double total = process_cpu_seconds(pid_);
        for (pid_t worker : child_pids(pid_)) total += process_cpu_seconds(worker);
        return total;
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);   // the master stops its workers and leaves
        for (int i = 0; i < 300; ++i, std::this_thread::sleep_for(std::chrono::milliseconds(10)))
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return void(pid_ = -1);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = -1;
};

// ---------------------------------------------------- server memory, costs

// The server's resident size: at start, polled every 10 ms (the peak of the
// whole run, and the peak while `watching`), and once its last request is answered.
class ServerMemory {
public:
    explicit ServerMemory(pid_t pid)
        : pid_(pid), idle_kib_(proc_status_kib(pid, "VmRSS")), idle_anon_kib_(proc_status_kib(pid, "RssAnon")),
          idle_file_kib_(proc_status_kib(pid, "RssFile")), thread_([this] {
              while (!stop_) {
                  long rss = proc_status_kib(pid_, "VmRSS");
                  peak_kib_ = std::max(peak_kib_.load(), rss);
                  if (watching_) watched_kib_ = std::max(watched_kib_.load(), rss);
                  std::this_thread::sleep_for(std::chrono::milliseconds(10));
              }
          }) {}
    ~ServerMemory() { finish(false); }

    void watch(bool on) { watching_ = on; }

    // A kept-alive connection is closed after 5 s without a request and its
    // buffers go with it; what stays, `settled`, is the handler threads' heaps.
    void finish(bool settled) {
        if (stop_.exchange(true)) return;
        thread_.join();
        if (settled) {
            std::this_thread::sleep_for(std::chrono::seconds(6));
            after_kib_ = proc_status_kib(pid_, "VmRSS");
        }
        // The kernel's high-water mark is updated lazily; the samples may have seen more.
        peak_kib_ = std::max(proc_status_kib(pid_, "VmHWM"), peak_kib_.load());
    }

    void print() const {
        auto mib = [](long kib) { return double(kib) / 1024.0; };
        std::printf("\nserver RSS: idle %.1f MiB at start (%.1f anonymous, %.1f mapped from files; target < 8), "
                    "peak %.1f MiB during the 8-client runs (target < 32),\n"
                    "            peak of the whole run %.1f MiB",
                    mib(idle_kib_), mib(idle_anon_kib_), mib(idle_file_kib_), mib(watched_kib_), mib(peak_kib_));
        if (after_kib_ >= 0) std::printf(", %.1f MiB 6 s after the last request", mib(after_kib_));
        std::printf("\n");
    }

private:
    pid_t pid_;
    long idle_kib_, idle_anon_kib_, idle_file_kib_, after_kib_ = -1;
    std::atomic<bool> stop_{false}, watching_{false};
    std::atomic<long> watched_kib_{0}, peak_kib_{0};
    std::thread thread_;
};

// Median real time in milliseconds of each benchmark handlers_bench ran
// (its only figure where it ran once), keyed by the name before any "/".
std::map<std::string, double> read_handler_costs(const std::string& path) {
    std::map<std::string, double> costs;
    std::ifstream in(path);
    json report = in ? json::parse(in, nullptr, false) : json();
    if (!report.is_object() || !report.contains("benchmarks")) return costs;
    const std::map<std::string, double> to_ms = {{"ns", 1e-6}, {"us", 1e-3}, {"ms", 1}, {"s", 1e3}};
    for (const auto& b : report["benchmarks"]) {
        std::string name = b.value("run_name", b.value("name", ""));
        name = name.substr(0, name.find('/'));
        auto unit = to_ms.find(b.value("time_unit", "ns"));
        double ms = b.value("real_time", 0.0) * (unit == to_ms.end() ? 1e-6 : unit->second);
        if (b.value("aggregate_name", "") == "median") costs[name] = ms;
        else if (b.value("run_type", "") != "aggregate") costs.try_emplace(name, ms);
    }
    return costs;
}

// ------------------------------------------------------------------ table

struct Row {
    std::string route;
    std::string clients;
    Cell meshval, limit;          // by_latency: limit is the same work in-process, in the same seconds
    std::string limit_kind;
    // Least ratio asked for (0 when none): no route below the ratio it reached
    // before the present HTTP core, at 8 clients save-test 0.9 and load-results 0.7,
    // and save-test 0.9 of the baseline's.
    double target = 0;
    bool by_latency = false;      // r/s is 1000 / median latency (one request a second)
    double limit_ms = 0;          // by_latency: handlers_bench's median cost
};

// printf into a string.
template <typename... Args>
std::string text(const char* format, Args... args) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, format, args...);
    return buffer;
}

void print_table(const std::vector<Row>& rows) {
    int width = 15;   // the route column, as wide as its longest name
    for (const auto& row : rows) width = std::max(width, int(row.route.size()));
    const char* line = "%-*s %7s %11s %10s %6s %11s %8s %8s %9s %9s %13s  %s\n";
    std::printf(line, width, "route", "clients", "meshval r/s", "limit r/s", "ratio", "target", "p50 ms", "p99 ms",
                "limit p50", "limit p99", "cpu us/req", "limit is");
    for (const auto& row : rows) {
        const Cell &m = row.meshval, &l = row.limit;
        const double mine = row.by_latency ? (m.p50_ms > 0 ? 1000.0 / m.p50_ms : 0) : m.per_second();
        const double limit = row.by_latency ? (row.limit_ms > 0 ? 1000.0 / row.limit_ms : 0) : l.per_second();
        const bool have_limit = limit > 0 && (row.by_latency || l.measured);
        auto if_limit = [&](const char* format, double value) { return have_limit ? text(format, value) : "-"; };
        std::string kind = row.limit_kind;
        if (row.by_latency) {
            kind += have_limit ? " (handlers_bench)" : " (no handlers_bench figure)";
            if (l.measured && l.p50_ms > 0)
                kind += text("; in the same seconds %.3f ms, ratio %.2f", l.p50_ms, l.p50_ms / m.p50_ms);
        }
        if (m.failures + l.failures) kind += text("  (%zu failed, limit %zu failed)", m.failures, l.failures);
        const std::string target =
            row.target <= 0 ? "" : text(">=%.2f %s", row.target, !have_limit ? "?" : mine / limit >= row.target ? "ok" : "MISS");
        const std::string cpu = m.cpu_us < 0   ? "-"
                                : l.cpu_us < 0 ? text("%.0f/-", m.cpu_us)
                                               : text("%.0f/%.0f", m.cpu_us, l.cpu_us);
        std::printf(line, width, row.route.c_str(), row.clients.c_str(), text("%.0f", mine).c_str(),
                    if_limit("%.0f", limit).c_str(), if_limit("%.2f", mine / limit).c_str(), target.c_str(),
                    text("%.3f", m.p50_ms).c_str(), text("%.3f", m.p99_ms).c_str(),
                    if_limit("%.3f", row.by_latency ? row.limit_ms : l.p50_ms).c_str(),
                    row.by_latency ? "-" : if_limit("%.3f", l.p99_ms).c_str(), cpu.c_str(), kind.c_str());
    }
}

// ---------------------------------------------------------------- options

constexpr const char* usage =
    "usage: routes_bench [--seconds=3] [--handlers=FILE] [--routes=NAME,...] [--server=BINARY]\n"
    "                    [--baseline=BINARY]\n"
    "  Every route over HTTP against a test server, each beside its limit, in one table.\n"
    "  --seconds    time per throughput cell, 0.2 to 600 (default 3)\n"
    "  --handlers   handlers_bench's JSON output: the limits of the routes that create a file\n"
    "  --routes     only the rows whose route starts with one of these names: test-structure,\n"
    "               save-test, load-results, download, locked (save-test and load-results while\n"
    "               another session is locked from outside), create-session, export, save-db, upload\n"
    "  --server     another build's test_server to measure, for an alternated comparison\n"
    "  --baseline   an earlier build's test_server, run beside the measured one in a folder of\n"
    "               its own: adds the rows \"save-test vs baseline\", whose limit is that\n"
    "               server's save-test in the same seconds (target 0.9 at 8 clients)\n"
    "  nginx serves the static-file limits where Debian's package is installed.\n";

struct Options {
    double seconds = 3;
    std::string handlers_json, baseline_binary;
    std::vector<std::string> only;   // --routes
    std::string server_binary = TEST_SERVER_PATH;

    bool wants(std::string_view route) const {
        return only.empty() || std::any_of(only.begin(), only.end(), [&](const std::string& name) { return route.starts_with(name); });
    }
};

// Reads every "--name=value" into `options`; the problem with the first one
// that cannot be used, or empty.
std::string read_options(int argc, char** argv, Options& options) {
    std::string routes;
    const std::map<std::string_view, std::string*> texts = {{"--handlers", &options.handlers_json},
                                                            {"--server", &options.server_binary},
                                                            {"--baseline", &options.baseline_binary},
                                                            {"--routes", &routes}};
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::size_t equals = arg.find('=');
        std::string_view name = arg.substr(0, equals), value = equals == arg.npos ? "" : arg.substr(equals + 1);
        if (equals == arg.npos || value.empty()) return "routes_bench: expected --name=value, not " + std::string(arg);
        if (name == "--seconds") {
            auto seconds = number_in(value, 0.2, 600.0);
            if (!seconds) return "routes_bench: --seconds: " + std::string(value);
            options.seconds = *seconds;
        } else if (auto text = texts.find(name); text != texts.end()) *text->second = value;
        else return "routes_bench: unknown option " + std::string(name);
    }
    std::stringstream names{routes};
    for (std::string route; std::getline(names, route, ',');)
        if (!route.empty()) options.only.push_back(route);
    if (!options.handlers_json.empty() && !std::ifstream(options.handlers_json))
        return "routes_bench: cannot read --handlers=" + options.handlers_json;
    for (const auto* binary : {&options.server_binary, &options.baseline_binary})
        if (!binary->empty() && ::access(binary->c_str(), X_OK) != 0) return "routes_bench: " + *binary + " is not a program";
    return "";
}

// ------------------------------------------------------------------- runs

// One throughput route: meshval's clients and its limit's (no limit when
// empty), each made for the row's number of clients.
struct Throughput {
    std::string route;
    std::function<MakeClient()> meshval, limit;
    std::string limit_kind;
    double target_1 = 0, target_8 = 0;
    CpuClock limit_cpu = {};             // the limit's serving side: this process when empty
    LockedSession* locked = nullptr;     // held around meshval's slices, when given
    std::vector<int> clients = {1, 8};
};

// Each route at its numbers of clients, in short slices taking turns (meshval,
// limit, limit, meshval, ...): a load that comes or goes on the shared
// machine, and the disk's flush time, which drifts from second to second,
// fall on both sides alike.
void run_throughput(const std::vector<Throughput>& routes, const Options& options, const CpuClock& server_cpu,
                    ServerMemory& memory, std::vector<Row>& rows) {
    for (const auto& route : routes) {
        if (!options.wants(route.route)) continue;
        for (int clients : route.clients) {
            Row row{route.route, std::to_string(clients), {}, {}, route.limit ? route.limit_kind : "",
                    clients == 1 ? route.target_1 : route.target_8};
            const MakeClient mine = route.meshval();
            const MakeClient limit = route.limit ? route.limit() : MakeClient();
            const CpuClock limit_cpu = route.limit_cpu ? route.limit_cpu : cpu_of(::getpid());
            std::vector<Slice> mine_slices, limit_slices;
            const double slice_seconds = options.seconds / slices_per_side;
            auto run_mine = [&] {
                if (route.locked) route.locked->hold();
                memory.watch(clients == 8);
                mine_slices.push_back(run_clients(clients, slice_seconds, mine, server_cpu));
                memory.watch(false);
                if (route.locked) route.locked->release();
            };
            for (int slice = 0; slice < slices_per_side; ++slice) {
                if (slice % 2 == 0) run_mine();
                if (limit) limit_slices.push_back(run_clients(clients, slice_seconds, limit, limit_cpu));
                if (slice % 2 == 1) run_mine();
            }
            row.meshval = combine(mine_slices);
            if (limit) row.limit = combine(limit_slices);
            rows.push_back(row);
        }
    }
}

// A route that creates a file: its request, and the same work in-process
// under handlers_bench's name for it.
struct Once {
    std::string route;
    std::string request;
    std::string cost;
    std::string limit_kind;
    double target;
};

// Each kind once a second, in seconds of their own, each next to the same
// work in-process (which goes first alternates from round to round).
void run_once(std::vector<Once> routes, const Options& options, int port, std::vector<Row>& rows) {
    std::erase_if(routes, [&](const Once& o) { return !options.wants(o.route); });
    std::vector<Slice> http(routes.size()), inprocess(routes.size());
    LoadConnection connection(port);
    for (int round = 0; !routes.empty() && round < once_rounds; ++round) {
        testing::wait_for_fresh_second();
        connection.exchange(structure_request);   // the connection is open before the timed requests
        for (std::size_t i = 0; i < routes.size(); ++i) {
            for (int turn = 0; turn < 2; ++turn) {
                auto start = Clock::now();
                if ((turn == 0) == (round % 2 == 0)) {
                    bool ok = succeeded(connection.exchange(routes[i].request));
                    http[i].add(ok, ms_since(start));
                } else {
                    fs::path made = file_work(routes[i].cost).run().file;
                    inprocess[i].add(true, ms_since(start));
                    std::error_code ec;
                    if (!made.empty()) fs::remove(made, ec);
                }
            }
        }
    }
    const auto costs = read_handler_costs(options.handlers_json);
    for (std::size_t i = 0; i < routes.size(); ++i) {
        Row row{routes[i].route, "1/s", combine({http[i]}), combine({inprocess[i]}), routes[i].limit_kind, routes[i].target, true};
        auto cost = costs.find(routes[i].cost);
        if (cost != costs.end()) row.limit_ms = cost->second;
        rows.push_back(row);
    }
}

// nginx serving the catalog reply and a copy of the session, or why there is none.
std::optional<Nginx> start_nginx(const std::map<std::string, std::string>& files, std::string& note) {
    if (::access(nginx_binary, X_OK) != 0) {
        note = "nginx is not on this machine: test-structure and download have no static-file limit";
        return std::nullopt;
    }
    try {
        return std::make_optional<Nginx>(files);
    } catch (const std::exception& e) {
        note = std::string("nginx: ") + e.what();
        return std::nullopt;
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") return usage_asked(usage);
    Options options;
    if (std::string problem = read_options(argc, argv, options); !problem.empty()) return usage_error(usage, problem);
    // The in-process limits run with the same SQLite settings as the server.
    prepare_process();

    // The server's temporary directory is the benchmark's workspace: every
    // session and file of the run, on both sides, removed at the end. The
    // baseline's is a folder of it, so that each keeps its own history.
    const std::string load_before = load_average();
    const fs::path campaign = campaign_session();
    testing::ServerProcess server(options.server_binary, temp_dir().string());
    const int port = server.port();
    std::optional<testing::ServerProcess> baseline;
    const fs::path baseline_dir = temp_dir() / "baseline";
    if (!options.baseline_binary.empty()) {
        fs::create_directory(baseline_dir);
        baseline.emplace(options.baseline_binary, baseline_dir.string());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ServerMemory memory(server.pid());

    // The bytes nginx serves: the catalog reply and a copy of the session.
    LoadConnection setup(port);
    const auto structure = setup.exchange(structure_request);
    const auto copy = setup.exchange(post_request("/api/save-db", naming(campaign)));
    const json copied = json::parse(copy.body, nullptr, false);
    if (structure.status != 200 || copy.status != 200 || !copied.contains("download_path")) {
        std::fprintf(stderr, "routes_bench: the server did not answer the setup requests\n");
        return 1;
    }
    const std::string copy_name = copied["download_path"];
    const std::string copy_bytes = testing::read_file(temp_dir() / copy_name);
    std::string nginx_note;
    std::optional<Nginx> nginx = start_nginx({{"test-structure.json", structure.body}, {"copy.db", copy_bytes}}, nginx_note);
    // nginx serving `name` (no limit without one), its CPU time the master's and workers'.
    auto static_file = [&](const std::string& name, std::size_t size) -> std::function<MakeClient()> {
        if (!nginx) return {};
        return [&, name, size] { return http_same(nginx->port(), request_bytes("GET", "/" + name), size); };
    };
    const CpuClock nginx_cpu = [&] { return nginx->cpu_seconds(); };
    const CpuClock server_cpu = cpu_of(server.pid());
    const std::string nginx_kind = "nginx, static file of the same bytes";
    const std::string get_copy = request_bytes("GET", "/api/download-report/" + copy_name);

    LockedSession locked(port, fresh_session("locked"));
    std::vector<Throughput> throughput = {
        {"test-structure", [&] { return http_same(port, structure_request, structure.body.size()); },
         static_file("test-structure.json", structure.body.size()), nginx_kind, 0.74, 0.97, nginx_cpu},
        {"save-test", [&] { return http_saves(port, fresh_session("http")); },
         [&] { return direct_save(fresh_session("direct")); }, "same statements in-process, one session", 0.82, 0.9},
        {"load-results", [&] { return http_loads(port, campaign); }, [&] { return direct_load(campaign); },
         "same reads and reply in-process (72 results)", 0.69, 0.7},
        {"download", [&] { return http_same(port, get_copy, copy_bytes.size()); },
         static_file("copy.db", copy_bytes.size()), nginx_kind, 0.73, 0.75, nginx_cpu},
        // The rows of save-test and load-results again, at the many clients of
        // a busy lab, with another session locked and saves waiting on it:
        // its limit is the same requests in the same seconds with nothing
        // locked, both sides the server's.
        {"locked-save", [&] { return http_saves(port, fresh_session("beside-locked")); },
         [&] { return http_saves(port, fresh_session("unlocked")); }, "save-test, nothing locked", 0, 0.9, server_cpu, &locked, {8}},
        {"locked-load", [&] { return http_loads(port, campaign); }, [&] { return http_loads(port, campaign); },
         "load-results, nothing locked", 0, 0.9, server_cpu, &locked, {8}},
    };
    // The same saves into a session of each server's own, the baseline's
    // slices taking turns with this one's.
    if (baseline)
        throughput.push_back({"save-test vs baseline", [&] { return http_saves(port, fresh_session("vs")); },
                              [&] { return http_saves(baseline->port(), make_session(baseline_dir / fresh_path("vs").filename())); },
                              "save-test on the baseline's server (" + options.baseline_binary + ")", 0, 0.9,
                              cpu_of(baseline->pid())});
    auto export_route = [&](const std::string& format, double target) -> Once {
        return {"export " + format, post_request("/api/export-report", naming(campaign, {{"format", format}})),
                "export_" + format, "read + render + write, fsync", target};
    };
    const std::vector<Once> once = {
        {"create-session", post_request("/api/create-session", {{"project_name", "bench"}, {"tester_name", "bench"}}),
         "create_session", "both tables + project rows, fresh file", 0.64},
        export_route("txt", 0.53),
        export_route("csv", 0.51),
        {"save-db", post_request("/api/save-db", naming(campaign)), "save_db_copy",
         "table check + copy in one read transaction, fsync", 0.57},
        {"upload", upload_request(testing::read_file(campaign)), "upload_store", "write the bytes, fsync, name, open + check", 0.39},
    };
    for (const auto& name : options.only)
        if (std::none_of(throughput.begin(), throughput.end(), [&](const Throughput& t) { return t.route.starts_with(name); }) &&
            std::none_of(once.begin(), once.end(), [&](const Once& o) { return o.route.starts_with(name); }))
            return usage_error(usage, "routes_bench: --routes: no route starts with \"" + name + "\"");

    std::vector<Row> rows;
    run_throughput(throughput, options, server_cpu, memory, rows);
    if (nginx) nginx->stop();
    run_once(once, options, port, rows);
    memory.finish(options.only.empty());   // a full run only
    server.stop();

    std::printf("\nroutes over HTTP, keep-alive, TCP_NODELAY, %.1f s per cell in %d slices taking turns (meshval, "
                "limit, limit, meshval, ...);\nload average %s before, %s after\n",
                options.seconds, slices_per_side, load_before.c_str(), load_average().c_str());
    std::printf("ratio = meshval / limit (higher is better). cpu us/req = CPU time of the serving side per request,\n"
                "meshval's server process / the limit's (nginx, or this process for in-process limits). Rows marked\n"
                "1/s create a file: one request a second, %d each, r/s = 1000 / p50 ms, limit = 1000 / median\n"
                "in-process cost%s.\n\n",
                once_rounds, options.handlers_json.empty() ? " (no --handlers file given)" : "");
    print_table(rows);
    memory.print();
    if (!nginx_note.empty()) std::printf("%s\n", nginx_note.c_str());
    return 0;
}
