#include "server/server.h"

#include <httplib.h>

#include <array>
#include <csignal>
#include <functional>
#include <string_view>
#include <vector>

#include "catalog/catalog.h"
#include "body.h"
#include "reports/reports.h"
#include "store/routes.h"
#include "store/store.h"
#include "web/page.h"
#include "worker_pool.h"

namespace meshval {

namespace {

constexpr std::size_t json_body_limit = 16u << 20;
constexpr std::size_t upload_limit = 256u << 20;
constexpr std::size_t max_workers = 1024;     // one per open connection, see WorkerPool
constexpr auto idle_worker_exit = std::chrono::seconds(10);
constexpr std::string_view download_prefix = "/api/download-report/";

struct Route {
    std::string_view method;
    std::string_view path;   // the download route matches this prefix plus a non-empty rest
};

// The route table, in one place; the handlers are registered in the same order below.
constexpr std::array<Route, 9> routes{{
    {"GET", "/"},
    {"GET", "/api/test-structure"},
    {"POST", "/api/create-session"},
    {"POST", "/api/save-test"},
    {"POST", "/api/upload-db"},
    {"POST", "/api/load-results"},
    {"POST", "/api/export-report"},
    {"GET", download_prefix},
    {"POST", "/api/save-db"},
}};

bool matches(const Route& route, std::string_view path) {
    if (route.path == download_prefix)
        return path.size() > route.path.size() && path.substr(0, route.path.size()) == route.path;
    return path == route.path;
}

void plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// An error reply before the body was read: the rest of the request is still
// on the connection, so the connection cannot be reused.
void refuse(httplib::Response& res, int status, const std::string& text) {
    plain(res, status, text);
    res.set_header("Connection", "close");
}

httplib::Server::HandlerResponse check_route(const httplib::Request& req, httplib::Response& res) {
    std::string allow;
    for (const auto& route : routes) {
        if (!matches(route, req.path)) continue;
        if (route.method == req.method || (route.method == "GET" && req.method == "HEAD"))
            return httplib::Server::HandlerResponse::Unhandled;
        allow = route.method == "GET" ? "GET, HEAD" : std::string(route.method);
    }
    if (allow.empty()) {
        refuse(res, 404, "Not Found");
    } else {
        refuse(res, 405, "Method Not Allowed");
        res.set_header("Allow", allow);
    }
    return httplib::Server::HandlerResponse::Handled;
}

void reply(httplib::Response& res, const nlohmann::json& envelope) {
    res.status = 200;
    res.set_content(envelope.dump(), "application/json");
}

// Unhandled failures become a plain 500 without detail, and the next request
// is served as usual.
void internal_error(httplib::Response& res) {
    res = httplib::Response();
    refuse(res, 500, "Internal Server Error");
}

template <typename Handler>
void guarded(httplib::Response& res, Handler handler) {
    try {
        handler();
    } catch (...) {
        internal_error(res);
    }
}

using JsonHandler = nlohmann::json (*)(const Workspace&, const nlohmann::json&);

httplib::Server::HandlerWithContentReader json_route(const Workspace& workspace, JsonHandler handler) {
    return [&workspace, handler](const httplib::Request& req, httplib::Response& res,
                     const httplib::ContentReader& read_body) {
        guarded(res, [&] {
            if (!is_json_media_type(req.get_header_value("Content-Type")))
                return refuse(res, 415, "Request body must be application/json");
            std::string body;
            bool too_large = false;
            // An oversized body is still read to its end (the library caps it
            // at the upload limit), so that the client gets to see the 413.
            bool complete = read_body([&](const char* data, std::size_t length) {
                too_large = too_large || body.size() + length > json_body_limit;
                if (too_large) body.clear();
                else body.append(data, length);
                return true;
            });
            if (too_large || res.status == 413) return refuse(res, 413, "Request body larger than 16 MiB");
            if (!complete) return refuse(res, 400, "Request body was cut off");
            nlohmann::json parsed;
            try {
                parsed = parse_json_object(body);
            } catch (const BadBody& e) {
                return plain(res, 400, e.what());
            }
            reply(res, handler(workspace, parsed));
        });
    };
}

void upload_route(const Workspace& workspace, const httplib::Request& req, httplib::Response& res,
                  const httplib::ContentReader& read_body) {
    guarded(res, [&] {
        UploadedPart part;
        bool complete;
        // The library caps only declared lengths; a chunked body is counted here.
        std::size_t received = 0;
        auto within_limit = [&](std::size_t length) { return (received += length) <= upload_limit; };
        if (req.is_multipart_form_data()) {
            bool in_file = false;
            complete = read_body(
                [&](const httplib::MultipartFormData& header) {
                    in_file = !part.found && header.name == "file";
                    if (in_file) {
                        part.found = true;
                        part.filename = header.filename;
                        if (!part.filename.empty()) part.content.emplace(workspace);
                    }
                    return true;
                },
                [&](const char* data, std::size_t length) {
                    if (!within_limit(length)) return false;
                    if (in_file && part.content) part.content->write({data, length});
                    return true;
                });
        } else {
            complete = read_body([&](const char*, std::size_t length) { return within_limit(length); });
        }
        // A refused or cut-off upload is dropped with its bytes: nothing was named yet.
        if (received > upload_limit || res.status == 413)
            return refuse(res, 413, "Upload larger than 256 MiB");
        if (!complete) return refuse(res, 400, "Upload was cut off or is not a valid form");
        reply(res, upload_db(workspace, part));
    });
}

// Only the file's own name goes into the header, with anything that could
// break the header line replaced.
std::string attachment(const std::string& name) {
    std::string quoted;
    for (unsigned char c : name)
        quoted += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : char(c);
    return "attachment; filename=\"" + quoted + "\"";
}

void download_route(const Workspace& workspace, const httplib::Request& req, httplib::Response& res) {
    guarded(res, [&] {
        auto download = download_report(workspace, req.path.substr(download_prefix.size()));
        if (!download) return plain(res, 404, "Not Found");
        res.set_header("Content-Disposition", attachment(download->name));
        auto file = std::make_shared<FileHandle>(std::move(download->file));
        res.set_content_provider(
            download->size, download->content_type,
            [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                // On the heap: a worker's stack pages stay resident in the
                // thread cache after it leaves.
                std::vector<char> buffer(std::min<std::size_t>(length, 1 << 16));
                ssize_t n = ::pread(file->get(), buffer.data(), buffer.size(), off_t(offset));
                if (n <= 0) return false;
                return sink.write(buffer.data(), std::size_t(n));
            });
    });
}

// The library listens with a backlog of 5: a burst of new connections then
// overflows the queue, and clients wait a second for a SYN retry or lose the
// connection outright. This gives access to the socket to listen again with
// the system's full backlog.
struct HttpServer : httplib::Server {
    bool widen_backlog() { return ::listen(svr_sock_, SOMAXCONN) == 0; }
};

const std::string& test_structure_body() {
    static const std::string body = get_test_structure().dump();   // the catalog never changes
    return body;
}

}  // namespace

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    configure_engine();
}

Server::Server(Workspace workspace)
    : workspace_(std::move(workspace)), http_(std::make_unique<HttpServer>()) {
    auto& http = *http_;
    http.new_task_queue = [] { return new WorkerPool(max_workers, idle_worker_exit); };
    http.set_payload_max_length(upload_limit);
    http.set_keep_alive_max_count(1000);
    // Replies go out as header and body writes; with Nagle's algorithm each
    // one waits for the client's delayed ACK, 40 ms a request.
    http.set_tcp_nodelay(true);
    // SO_REUSEADDR only: with the library's default SO_REUSEPORT a second
    // meshval would share the port silently instead of failing to start.
    http.set_socket_options([](int sock) {
        int on = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    });
    http.set_pre_routing_handler(check_route);
    http.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        internal_error(res);
    });

    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        guarded(res, [&] { res.set_content(std::string(index_html()), "text/html; charset=utf-8"); });
    });
    http.Get("/api/test-structure", [](const httplib::Request&, httplib::Response& res) {
        guarded(res, [&] { res.set_content(test_structure_body(), "application/json"); });
    });
    http.Post("/api/create-session", json_route(workspace_, create_session));
    http.Post("/api/save-test", json_route(workspace_, save_test));
    http.Post("/api/upload-db", [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& read_body) {
        upload_route(workspace_, req, res, read_body);
    });
    http.Post("/api/load-results", json_route(workspace_, load_results));
    http.Post("/api/export-report", json_route(workspace_, export_report));
    http.Get("/api/download-report/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        download_route(workspace_, req, res);
    });
    http.Post("/api/save-db", json_route(workspace_, save_db));
}

Server::~Server() = default;

bool Server::bind(const std::string& host, int port) {
    return http_->bind_to_port(host, port) && static_cast<HttpServer&>(*http_).widen_backlog();
}

int Server::bind_to_any_port(const std::string& host) {
    int port = http_->bind_to_any_port(host);
    return port > 0 && static_cast<HttpServer&>(*http_).widen_backlog() ? port : -1;
}
bool Server::listen() { return http_->listen_after_bind(); }
void Server::stop() { http_->stop(); }
bool Server::is_running() const { return http_->is_running(); }

}  // namespace meshval
