// Every route over HTTP against the server as a child process, next to the
// limit the same work reaches without meshval in the way: the same SQLite
// statements run in-process on the engine's C API, nginx serving the same
// bytes as a static file (when nginx is on the machine; otherwise those rows
// have no limit), or (for routes that create a file) the in-process
// cost that handlers_bench measured. Prints one table, with the targets it has
// figures for marked, and the server's memory; a missed target never fails the run.
//
//   routes_bench [--seconds=3] [--handlers=FILE] [--routes=NAME,...] [--server=BINARY]
//                [--nginx=BINARY] [--nginx-dir=DIR]          (routes_bench --help says more)
//
// Routes that create a file get one new name a second at most, so they are
// timed one request a second and their "req/s" is 1 / median latency.
#include <httplib.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>

#include "bench_support.h"
#include "file_bytes.h"
#include "process_stats.h"
#include "raw_client.h"
#include "server/server.h"
#include "server_process.h"
#include "usage.h"

namespace {

using namespace meshval;
using namespace meshval::bench;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

// ------------------------------------------------------------ measurement

// This process's own CPU time: the serving side of the in-process limits.
double own_cpu_seconds() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Each side of a throughput cell runs in this many slices, taking turns with the other.
constexpr int slices_per_side = 6;
constexpr int once_rounds = 9;

std::shared_ptr<httplib::Client> keep_alive_client(int port) {
    auto client = std::make_shared<httplib::Client>("127.0.0.1", port);
    client->set_keep_alive(true);
    client->set_tcp_nodelay(true);   // as browsers do: the server's own delays are what remains
    client->set_read_timeout(30, 0);
    return client;
}

// The load client of the throughput rows: one raw keep-alive connection whose
// requests are made as bytes before the clock starts. A general client
// library parses and allocates far more per request, and its CPU time is
// taken from the server it measures. A closed connection is opened again.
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

std::string request_bytes(std::string_view method, std::string_view path, std::string_view body = {}) {
    std::string request = std::string(method) + " " + std::string(path) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nUser-Agent: meshval-bench\r\n";
    if (!body.empty())
        request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    return request + "\r\n" + std::string(body);
}

bool succeeded(int status, const std::string& body) {
    return status == 200 && body.find(R"("success":true)") != std::string::npos;
}
bool succeeded(const httplib::Result& res) { return res && succeeded(res->status, res->body); }

MakeClient http_get(int port, std::string path, std::size_t expected_size) {
    return [=](int) -> Request {
        auto connection = std::make_shared<LoadConnection>(port);
        auto request = std::make_shared<std::string>(request_bytes("GET", path));
        return [connection, request, expected_size](long) {
            auto reply = connection->exchange(*request);
            return reply.status == 200 && reply.body.size() == expected_size;
        };
    };
}

// Requests are made before the clock starts, so the client's own JSON work stays out.
MakeClient http_post(int port, std::string path, std::function<std::vector<std::string>(int client)> bodies_for) {
    return [=](int c) -> Request {
        auto connection = std::make_shared<LoadConnection>(port);
        auto requests = std::make_shared<std::vector<std::string>>();
        for (const auto& body : bodies_for(c)) requests->push_back(request_bytes("POST", path, body));
        return [connection, requests](long n) {
            auto reply = connection->exchange((*requests)[std::size_t(n) % requests->size()]);
            return succeeded(reply.status, reply.body);
        };
    };
}

// Clients saving into one fresh session, each its own cycle of saves.
MakeClient http_saves(int port, const std::string& what) {
    fs::path session = fresh_session(what);
    return http_post(port, "/api/save-test", [session](int writer) {
        std::vector<std::string> bodies;
        for (long n = 0; n < saves_per_cycle; ++n) {
            Save s = nth_save(writer, n);
            bodies.push_back(json{{"db_path", session.string()}, {"stage_id", s.stage}, {"test_id", s.test_id},
                                  {"status", s.status}, {"notes", s.notes}, {"tester", s.tester}}
                                 .dump());
        }
        return bodies;
    });
}

MakeClient http_loads(int port, const fs::path& session) {
    std::string body = json{{"db_path", session.string()}}.dump();
    return http_post(port, "/api/load-results", [body](int) { return std::vector<std::string>{body}; });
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
        const std::string save = json{{"db_path", session_.string()}, {"stage_id", 1}, {"test_id", "1.0"},
                                      {"status", "Passed"}}.dump();
        for (int i = 0; i < waiting_saves; ++i)
            waiting_.emplace_back([this, save] {
                auto client = keep_alive_client(port_);
                while (held_) client->Post("/api/save-test", save, "application/json");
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

// nginx in the foreground as a child, one worker a core, with its config,
// pid file, temporary paths and error log all in `dir`, serving `dir`/root
// on a loopback port.
class Nginx {
public:
    Nginx(const std::string& binary, const fs::path& dir) {
        fs::create_directories(dir / "root");
        fs::create_directories(dir / "temp");
        port_ = free_loopback_port();
        if (port_ <= 0) throw std::runtime_error("no free port for nginx");
        const std::string d = fs::absolute(dir).string();
        std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
        conf << "daemon off;\n" << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes auto;\n"
             << "pid " << d << "/nginx.pid;\nerror_log " << d << "/error.log warn;\n"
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
            std::string conf_path = d + "/nginx.conf", log = d + "/error.log";
            execl(binary.c_str(), binary.c_str(), "-e", log.c_str(), "-p", d.c_str(), "-c", conf_path.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 250; ++i) {
            try {
                testing::RawConnection probe(port_);
                return;
            } catch (const std::exception&) {
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("nginx exited at start; see " + d + "/error.log");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            if (parent_pid(std::stoi(name)) == pid_) total += process_cpu_seconds(std::stoi(name));
        }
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

// Polls the server's resident size: the peak of the whole run, and the peak
// while `watching`.
class RssWatch {
public:
    explicit RssWatch(pid_t pid) : pid_(pid), thread_([this] {
        while (!stop_) {
            long rss = proc_status_kib(pid_, "VmRSS");
            peak_all_ = std::max(peak_all_.load(), rss);
            if (watching_) peak_watched_ = std::max(peak_watched_.load(), rss);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }) {}
    ~RssWatch() {
        stop_ = true;
        thread_.join();
    }
    void watch(bool on) { watching_ = on; }
    long watched_peak_kib() const { return peak_watched_; }
    long peak_kib() const { return peak_all_; }

private:
    pid_t pid_;
    std::atomic<bool> stop_{false}, watching_{false};
    std::atomic<long> peak_watched_{0}, peak_all_{0};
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
    // before the present HTTP core, and at 8 clients save-test 0.9 and load-results 0.7.
    double target = 0;
    bool by_latency = false;      // r/s is 1000 / median latency (one request a second)
    double limit_ms = 0;          // by_latency: handlers_bench's median cost
};

void print_table(const std::vector<Row>& rows) {
    std::printf("%-15s %7s %11s %10s %6s %11s %8s %8s %9s %9s %13s  %s\n", "route", "clients", "meshval r/s",
                "limit r/s", "ratio", "target", "p50 ms", "p99 ms", "limit p50", "limit p99", "cpu us/req", "limit is");
    for (const auto& row : rows) {
        double mine = row.by_latency ? (row.meshval.p50_ms > 0 ? 1000.0 / row.meshval.p50_ms : 0)
                                     : row.meshval.per_second();
        double limit = row.by_latency ? (row.limit_ms > 0 ? 1000.0 / row.limit_ms : 0) : row.limit.per_second();
        char limit_text[32] = "-", ratio_text[16] = "-", target_text[24] = "", limit_p50[16] = "-",
             limit_p99[16] = "-";
        bool have_limit = limit > 0 && (row.by_latency || row.limit.measured);
        if (have_limit) {
            std::snprintf(limit_text, sizeof limit_text, "%.0f", limit);
            std::snprintf(ratio_text, sizeof ratio_text, "%.2f", mine / limit);
            std::snprintf(limit_p50, sizeof limit_p50, "%.3f", row.by_latency ? row.limit_ms : row.limit.p50_ms);
            if (!row.by_latency) std::snprintf(limit_p99, sizeof limit_p99, "%.3f", row.limit.p99_ms);
        }
        if (row.target > 0)
            std::snprintf(target_text, sizeof target_text, ">=%.2f %s", row.target,
                          !have_limit ? "?" : mine / limit >= row.target ? "ok" : "MISS");
        std::string kind = row.limit_kind;
        if (row.by_latency) {
            kind += have_limit ? " (handlers_bench)" : " (no handlers_bench figure)";
            if (row.limit.measured && row.limit.p50_ms > 0) {
                char same[96];
                std::snprintf(same, sizeof same, "; in the same seconds %.3f ms, ratio %.2f", row.limit.p50_ms,
                              row.limit.p50_ms / row.meshval.p50_ms);
                kind += same;
            }
        }
        if (row.meshval.failures + row.limit.failures)
            kind += "  (" + std::to_string(row.meshval.failures) + " failed, limit " +
                    std::to_string(row.limit.failures) + " failed)";
        char cpu_text[32] = "-";
        if (row.meshval.cpu_us >= 0)
            std::snprintf(cpu_text, sizeof cpu_text, row.limit.cpu_us >= 0 ? "%.0f/%.0f" : "%.0f/-",
                          row.meshval.cpu_us, row.limit.cpu_us);
        std::printf("%-15s %7s %11.0f %10s %6s %11s %8.3f %8.3f %9s %9s %13s  %s\n", row.route.c_str(),
                    row.clients.c_str(), mine, limit_text, ratio_text, target_text, row.meshval.p50_ms,
                    row.meshval.p99_ms, limit_p50, limit_p99, cpu_text, kind.c_str());
    }
}

constexpr const char* usage =
    "usage: routes_bench [--seconds=3] [--handlers=FILE] [--routes=NAME,...] [--server=BINARY]\n"
    "                    [--nginx=BINARY] [--nginx-dir=DIR]\n"
    "  Every route over HTTP against a test server, each beside its limit, in one table.\n"
    "  --seconds    time per throughput cell, 0.2 to 600 (default 3)\n"
    "  --handlers   handlers_bench's JSON output: the limits of the routes that create a file\n"
    "  --routes     only the rows whose route starts with one of these names: test-structure,\n"
    "               save-test, load-results, download, locked (save-test and load-results while\n"
    "               another session is locked from outside), create-session, export, save-db, upload\n"
    "  --server     another build's test_server to measure, for an alternated comparison\n"
    "  --nginx      nginx for the static-file limits (default: looked for in /usr/sbin,\n"
    "               /usr/bin, /usr/local/sbin; without one those rows have no limit)\n"
    "  --nginx-dir  where nginx's config, pid file and logs go\n";

struct Options {
    double seconds = 3;
    std::string handlers_json;
    fs::path nginx_dir = NGINX_DIR;
    std::string nginx_binary;
    std::string only;   // --routes: only the rows whose route starts with one of these names
    std::string server_binary = TEST_SERVER_PATH;

    bool wants(std::string_view route) const {
        std::stringstream names(only);
        for (std::string name; std::getline(names, name, ',');)
            if (!name.empty() && route.starts_with(name)) return true;
        return only.empty();
    }
};

// Reads every "--name=value" into `options`; the problem with the first one
// that cannot be used, or empty.
std::string read_options(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::size_t equals = arg.find('=');
        std::string_view name = arg.substr(0, equals), value = equals == arg.npos ? "" : arg.substr(equals + 1);
        if (equals == arg.npos || value.empty()) return "routes_bench: expected --name=value, not " + std::string(arg);
        if (name == "--seconds") {
            auto seconds = number_in(value, 0.2, 600.0);
            if (!seconds) return "routes_bench: --seconds: " + std::string(value);
            options.seconds = *seconds;
        } else if (name == "--handlers") options.handlers_json = value;
        else if (name == "--nginx-dir") options.nginx_dir = value;
        else if (name == "--nginx") options.nginx_binary = value;
        else if (name == "--routes") options.only = value;
        else if (name == "--server") options.server_binary = value;
        else return "routes_bench: unknown option " + std::string(name);
    }
    if (!options.handlers_json.empty() && !std::ifstream(options.handlers_json))
        return "routes_bench: cannot read --handlers=" + options.handlers_json;
    if (::access(options.server_binary.c_str(), X_OK) != 0)
        return "routes_bench: --server=" + options.server_binary + " is not a program";
    if (!options.nginx_binary.empty() && ::access(options.nginx_binary.c_str(), X_OK) != 0)
        return "routes_bench: --nginx=" + options.nginx_binary + " is not a program";
    std::stringstream names(options.only);
    const std::string_view routes[] = {"test-structure", "save-test", "load-results", "download", "locked-save",
                                       "locked-load", "create-session", "export txt", "export csv", "save-db", "upload"};
    for (std::string name; std::getline(names, name, ',');)
        if (std::none_of(std::begin(routes), std::end(routes), [&](std::string_view r) { return !name.empty() && r.starts_with(name); }))
            return "routes_bench: --routes: no route starts with \"" + name + "\"";
    if (options.nginx_binary.empty())
        for (const char* candidate : {"/usr/sbin/nginx", "/usr/bin/nginx", "/usr/local/sbin/nginx"})
            if (::access(candidate, X_OK) == 0) {
                options.nginx_binary = candidate;
                break;
            }
    return "";
}

// One throughput route: meshval's clients and its limit's (none when empty),
// each made for the row's number of clients.
struct Throughput {
    std::string route;
    std::function<MakeClient()> meshval, limit;
    std::string limit_kind;
    double target_1 = 0, target_8 = 0;
    bool limit_is_nginx = false;
    LockedSession* locked = nullptr;   // held around meshval's slices, when given
};

// Each route at 1 and 8 clients (8 only with a session locked), in short
// slices taking turns (meshval, limit, limit, meshval, ...): a load that comes
// or goes on the shared machine, and the disk's flush time, which drifts from
// second to second, fall on both sides alike.
void run_throughput(const std::vector<Throughput>& routes, const Options& options, pid_t server_pid, Nginx* nginx,
                    RssWatch& rss, std::vector<Row>& rows) {
    for (const auto& route : routes) {
        if (!options.wants(route.route)) continue;
        for (int clients : {1, 8}) {
            if (route.locked && clients == 1) continue;   // the many clients of a busy lab
            const bool no_limit = route.limit_is_nginx && !nginx;
            Row row{route.route, std::to_string(clients), {}, {}, no_limit ? "" : route.limit_kind,
                    clients == 1 ? route.target_1 : route.target_8};
            const MakeClient mine = route.meshval();
            const MakeClient limit = no_limit ? MakeClient() : route.limit();
            CpuClock mine_cpu = [server_pid] { return process_cpu_seconds(server_pid); };
            CpuClock limit_cpu = own_cpu_seconds;
            if (route.limit_is_nginx) limit_cpu = [nginx] { return nginx->cpu_seconds(); };
            if (route.locked) limit_cpu = mine_cpu;   // both sides are the server's
            std::vector<Slice> mine_slices, limit_slices;
            const double slice_seconds = options.seconds / slices_per_side;
            auto run_mine = [&] {
                if (route.locked) route.locked->hold();
                rss.watch(clients == 8);
                mine_slices.push_back(run_clients(clients, slice_seconds, mine, mine_cpu));
                rss.watch(false);
                if (route.locked) route.locked->release();
            };
            auto run_limit = [&] {
                if (limit) limit_slices.push_back(run_clients(clients, slice_seconds, limit, limit_cpu));
            };
            for (int slice = 0; slice < slices_per_side; ++slice) {
                if (slice % 2 == 0) run_mine();
                run_limit();
                if (slice % 2 == 1) run_mine();
            }
            row.meshval = combine(mine_slices);
            if (limit) row.limit = combine(limit_slices);
            rows.push_back(row);
        }
    }
}

// A route that creates a file, and the same work in-process.
struct Once {
    std::string route;
    std::function<bool(httplib::Client&)> call;
    std::function<fs::path()> work;   // returns a file to remove, or nothing
    std::string cost;                 // handlers_bench's name for the in-process cost
    std::string limit_kind;
    double target;
};

// Each kind once a second, in seconds of their own, each next to the same
// work in-process (which goes first alternates from round to round).
void run_once(std::vector<Once> routes, const Options& options, int port, std::vector<Row>& rows) {
    std::erase_if(routes, [&](const Once& o) { return !options.wants(o.route); });
    std::vector<Slice> http(routes.size()), inprocess(routes.size());
    auto client = keep_alive_client(port);
    for (int round = 0; !routes.empty() && round < once_rounds; ++round) {
        wait_for_fresh_second();
        client->Get("/api/test-structure");   // the connection is open before the timed requests
        for (std::size_t i = 0; i < routes.size(); ++i) {
            for (int turn = 0; turn < 2; ++turn) {
                auto start = Clock::now();
                if ((turn == 0) == (round % 2 == 0)) {
                    bool ok = routes[i].call(*client);
                    double took = ms_since(start);
                    if (ok) http[i].ms.push_back(took);
                    else ++http[i].failures;
                } else {
                    fs::path made = routes[i].work();
                    inprocess[i].ms.push_back(ms_since(start));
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

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") return usage_asked(usage);
    Options options;
    if (std::string problem = read_options(argc, argv, options); !problem.empty()) return usage_error(usage, problem);
    // The in-process limits run with the same SQLite settings as the server.
    prepare_process();

    // The server's temporary directory is the benchmark's workspace: every
    // session and file of the run, on both sides, removed at the end.
    const fs::path& dir = temp_dir();
    const std::string load_before = load_average();

    const fs::path campaign = dir / "uploaded_db_campaign.db";
    make_session(campaign, campaign_results());
    const std::string campaign_bytes = read_file(campaign);
    const std::string campaign_body = json{{"db_path", campaign.string()}}.dump();

    std::vector<Row> rows;
    long idle_kib = 0, idle_anon_kib = 0, idle_file_kib = 0, idle_after_kib = -1, peak_8_kib = 0, hwm_kib = 0;
    std::string nginx_note;
    {
        testing::ServerProcess server(options.server_binary, dir.string());
        const int port = server.port();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        idle_kib = proc_status_kib(server.pid(), "VmRSS");
        idle_anon_kib = proc_status_kib(server.pid(), "RssAnon");
        idle_file_kib = proc_status_kib(server.pid(), "RssFile");
        RssWatch rss(server.pid());

        // The bytes nginx will serve: the catalog reply and a copy of the session.
        auto setup = keep_alive_client(port);
        auto structure = setup->Get("/api/test-structure");
        auto copy = setup->Post("/api/save-db", campaign_body, "application/json");
        if (!structure || structure->status != 200 || !succeeded(copy)) {
            std::fprintf(stderr, "routes_bench: the server did not answer the setup requests\n");
            return 1;
        }
        const std::string structure_body = structure->body;
        const std::string copy_name = json::parse(copy->body)["download_path"];
        const std::string copy_bytes = read_file(dir / copy_name);
        setup.reset();

        std::optional<Nginx> nginx;
        if (options.nginx_binary.empty()) {
            nginx_note = "nginx is not on this machine: test-structure and download have no static-file limit";
        } else {
            try {
                fs::create_directories(options.nginx_dir / "root");
                write_file(options.nginx_dir / "root" / "test-structure.json", structure_body);
                write_file(options.nginx_dir / "root" / "copy.db", copy_bytes);
                nginx.emplace(options.nginx_binary, options.nginx_dir);
            } catch (const std::exception& e) {
                nginx_note = std::string("nginx: ") + e.what();
            }
        }
        const int nginx_port = nginx ? nginx->port() : -1;
        const std::string nginx_kind = "nginx, static file of the same bytes";

        LockedSession locked(port, fresh_session("locked"));
        run_throughput(
            {
                {"test-structure", [&] { return http_get(port, "/api/test-structure", structure_body.size()); },
                 [&] { return http_get(nginx_port, "/test-structure.json", structure_body.size()); }, nginx_kind, 0.74,
                 0.97, true},
                {"save-test", [&] { return http_saves(port, "http"); }, [&] { return direct_save(fresh_session("direct")); },
                 "same statements in-process, one session", 0.82, 0.9},
                {"load-results", [&] { return http_loads(port, campaign); }, [&] { return direct_load(campaign); },
                 "same reads and reply in-process (72 results)", 0.69, 0.7},
                {"download", [&] { return http_get(port, "/api/download-report/" + copy_name, copy_bytes.size()); },
                 [&] { return http_get(nginx_port, "/copy.db", copy_bytes.size()); }, nginx_kind, 0.73, 0.75, true},
                // The rows of save-test and load-results again, with another
                // session locked and saves waiting on it: its limit is the same
                // requests in the same seconds with nothing locked.
                {"locked-save", [&] { return http_saves(port, "beside-locked"); }, [&] { return http_saves(port, "unlocked"); },
                 "save-test, nothing locked", 0, 0.9, false, &locked},
                {"locked-load", [&] { return http_loads(port, campaign); }, [&] { return http_loads(port, campaign); },
                 "load-results, nothing locked", 0, 0.9, false, &locked},
            },
            options, server.pid(), nginx ? &*nginx : nullptr, rss, rows);
        peak_8_kib = rss.watched_peak_kib();
        if (nginx) nginx->stop();

        auto post = [](const char* path, std::string body) {
            return [path, body](httplib::Client& c) { return succeeded(c.Post(path, body, "application/json")); };
        };
        auto export_route = [&](const std::string& format, double target) -> Once {
            return {"export " + format, post("/api/export-report", json{{"db_path", campaign.string()}, {"format", format}}.dump()),
                    [&, format] {
                        export_to_unnamed_file(campaign, format == "csv");
                        return fs::path();
                    },
                    "export_" + format, "read + render + write, fsync", target};
        };
        run_once(
            {
                {"create-session", post("/api/create-session", R"({"project_name":"bench","tester_name":"bench"})"),
                 [] {
                     // The file it made, for removal outside the timing.
                     fs::path path = fresh_path("inprocess");
                     create_session_work(path);
                     return path;
                 },
                 "create_session", "both tables + project rows, fresh file", 0.64},
                export_route("txt", 0.53),
                export_route("csv", 0.51),
                {"save-db", post("/api/save-db", campaign_body),
                 [&] {
                     copy_session_work(campaign);
                     return fs::path();
                 },
                 "save_db_copy", "table check + copy in one read transaction, fsync", 0.57},
                {"upload",
                 [&](httplib::Client& c) {
                     httplib::MultipartFormDataItems form = {{"file", campaign_bytes, "campaign.db", "application/octet-stream"}};
                     return succeeded(c.Post("/api/upload-db", form));
                 },
                 [&] { return store_upload_work(campaign_bytes); }, "upload_store", "write the bytes, fsync, name, open + check", 0.39},
            },
            options, port, rows);

        // A kept-alive connection is closed after 5 s without a request and
        // its buffers go with it; what stays is the handler threads' heaps
        // (a full run only).
        if (options.only.empty()) {
            std::this_thread::sleep_for(std::chrono::seconds(6));
            idle_after_kib = proc_status_kib(server.pid(), "VmRSS");
        }
        // The kernel's high-water mark is updated lazily; the samples may have seen more.
        hwm_kib = std::max(proc_status_kib(server.pid(), "VmHWM"), rss.peak_kib());
        server.stop();
    }

    std::printf("\nroutes over HTTP, keep-alive, TCP_NODELAY, %.1f s per cell in %d slices taking turns (meshval, "
                "limit, limit, meshval, ...);\nload average %s before, %s after\n",
                options.seconds, slices_per_side, load_before.c_str(), load_average().c_str());
    std::printf("ratio = meshval / limit (higher is better). cpu us/req = CPU time of the serving side per request,\n"
                "meshval's server process / the limit's (nginx, or this process for in-process limits). Rows marked\n"
                "1/s create a file: one request a second, %d each, r/s = 1000 / p50 ms, limit = 1000 / median\n"
                "in-process cost%s.\n\n",
                once_rounds, options.handlers_json.empty() ? " (no --handlers file given)" : "");
    print_table(rows);
    auto mib = [](long kib) { return double(kib) / 1024.0; };
    std::printf("\nserver RSS: idle %.1f MiB at start (%.1f anonymous, %.1f mapped from files; target < 8), "
                "peak %.1f MiB during the 8-client runs (target < 32),\n"
                "            peak of the whole run %.1f MiB",
                mib(idle_kib), mib(idle_anon_kib), mib(idle_file_kib), mib(peak_8_kib), mib(hwm_kib));
    if (idle_after_kib >= 0) std::printf(", %.1f MiB 6 s after the last request", mib(idle_after_kib));
    std::printf("\n");
    if (!nginx_note.empty()) std::printf("%s\n", nginx_note.c_str());
    return 0;
}
