// A reference server for splitting costs: the service's own handlers for
// test-structure, create-session, save-test, load-results, export-report,
// save-db, download and upload behind the HTTP
// library the service used before its event loop (a thread per connection,
// the handler run on the thread that read the request). Started by
// routes_bench --server=<this binary> in place of the real server; prints
// "PORT <n>" once it listens and stops when its standard input closes.
#include <fcntl.h>
#include <unistd.h>

#include <httplib.h>

#include "catalog/catalog.h"
#include "child_server.h"
#include "reports/reports.h"
#include "server/server.h"
#include "store/routes.h"

int main() {
    using namespace meshval;
    prepare_process();
    const Workspace workspace = system_workspace();
    const std::string structure = get_test_structure().dump();

    httplib::Server server;
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new httplib::ThreadPool(64); };
    server.Get("/api/test-structure", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(structure, "application/json");
    });
    auto json_route = [&](auto handler) {
        return [&workspace, handler](const httplib::Request& req, httplib::Response& res) {
            auto reply = handler(workspace, nlohmann::json::parse(req.body));
            if constexpr (std::is_same_v<decltype(reply), EnvelopeText>) res.set_content(reply.text, "application/json");
            else res.set_content(reply.dump(), "application/json");
        };
    };
    server.Post("/api/create-session", json_route(create_session));
    server.Post("/api/save-test", json_route(save_test));
    server.Post("/api/export-report", json_route(export_report));
    server.Post("/api/load-results", json_route(load_results));
    server.Post("/api/save-db", json_route(save_db));   // the copy that download serves
    server.Get(R"(/api/download-report/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
        auto download = download_report(workspace, req.matches[1]);
        if (!download) {
            res.status = 404;
            return;
        }
        std::string bytes(download->size, '\0');
        if (::pread(download->file.get(), bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
            res.status = 500;
            return;
        }
        res.set_content(std::move(bytes), download->content_type);
    });

    // The library holds the whole form in memory; the part is copied into an
    // unnamed file, as the service streams it there.
    server.Post("/api/upload-db", [&](const httplib::Request& req, httplib::Response& res) {
        UploadedPart part;
        if (req.has_file("file")) {
            auto file = req.get_file_value("file");
            part.found = true;
            part.filename = file.filename;
            part.content.emplace(workspace);
            part.content->write(file.content);
        }
        res.set_content(upload_db(workspace, part).dump(), "application/json");
    });

    int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) return 1;
    return meshval::testing::serve_as_child(server, port, [&] { return server.listen_after_bind(); }) ? 0 : 1;
}
