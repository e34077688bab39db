#include "server/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>
#include <vector>

#include "hub.h"
#include "server/limits.h"
#include "tuning.h"
#include "store/store.h"

namespace meshval {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;

// Connections the descriptors allow once the handlers' share is kept free.
std::size_t connection_capacity() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    std::size_t descriptors = std::size_t(limit.rlim_cur);
    return descriptors > 2 * limits::descriptors_for_handlers ? descriptors - limits::descriptors_for_handlers
                                                              : descriptors / 2;
}

bool out_of_descriptors(const error_code& ec) {
    return ec == boost::system::errc::too_many_files_open ||
           ec == boost::system::errc::too_many_files_open_in_system ||
           ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}

}  // namespace

struct Server::Listener {
    Service service;
    // The hubs go after the pool, which drops the work that holds their
    // connections first; they are made before it, and use it only once their
    // loops run.
    std::vector<std::unique_ptr<ConnectionHub>> hubs;
    HandlerPool handlers;
    ConnectionHub& first;   // its loop's thread also accepts, and stops the others
    tcp::acceptor acceptor{first.loop};
    asio::steady_timer retry{first.loop};
    asio::signal_set signals{first.loop};
    std::size_t next = 0;   // the hub the next connection goes to
    bool stopping = false;
    std::atomic<bool> running{false};

    Listener(Workspace workspace, int log_fd, std::vector<std::string> host_names)
        : service(std::move(workspace), limits::json_budget_bytes, log_fd, std::move(host_names)),
          hubs(make_hubs(service, handlers)),
          handlers(tuning::handler_threads()),
          first(*hubs.front()) {}

    static std::vector<std::unique_ptr<ConnectionHub>> make_hubs(Service& service, HandlerPool& handlers) {
        std::vector<std::unique_ptr<ConnectionHub>> hubs;
        const std::size_t count = tuning::loops(), share = connection_capacity() / count;
        for (std::size_t i = 0; i < count; ++i)
            hubs.push_back(std::make_unique<ConnectionHub>(service, handlers, share));
        return hubs;
    }

    void stop_gracefully() {
        stopping = true;
        error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        signals.cancel();
        for (auto& hub : hubs) asio::post(hub->loop, [&hub = *hub] { hub.stop_gracefully(); });
    }

    bool bind(const std::string& host, int port) {
        error_code ec;
        tcp::endpoint endpoint(asio::ip::make_address(host, ec), std::uint16_t(port));
        if (!ec) acceptor.open(endpoint.protocol(), ec);
        // The unspecified IPv6 address takes IPv4 clients as well, whatever
        // the system's default for new sockets.
        if (!ec && endpoint.address().is_v6() && endpoint.address().is_unspecified())
            acceptor.set_option(asio::ip::v6_only(false), ec);
        // SO_REUSEADDR only: with SO_REUSEPORT a second meshval would share
        // the port silently instead of failing to start.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor.bind(endpoint, ec);
        if (!ec) acceptor.listen(tcp::socket::max_listen_connections, ec);
        if (!ec) return true;
        error_code ignored;
        acceptor.close(ignored);
        errno = ec.value();
        return false;
    }

    // Each connection is made on the next hub's loop in turn and handed to
    // it: a burst of connections is spread over every core, and each stays
    // on its loop for its whole life.
    void accept() {
        ConnectionHub& hub = *hubs[next];
        acceptor.async_accept(hub.loop, [this, &hub](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || stopping) return;
            if (ec) {
                // Out of descriptors: make room, or wait a moment for one to
                // come free; never stop accepting.
                if (out_of_descriptors(ec)) return make_room(0);
                return accept();
            }
            next = (next + 1) % hubs.size();
            accept();
            asio::post(hub.loop, [&hub, socket = std::move(socket)]() mutable { hub.admit(std::move(socket)); });
        });
    }

    // Asks the hubs in turn, each on its own loop, to close a connection
    // that may go; accepts again as soon as one did, else after a moment.
    void make_room(std::size_t asked) {
        if (stopping) return;
        if (asked == hubs.size()) {
            retry.expires_after(std::chrono::milliseconds(20));
            retry.async_wait([this](error_code waited) {
                if (!waited && !stopping) accept();
            });
            return;
        }
        ConnectionHub& hub = *hubs[(next + asked) % hubs.size()];
        asio::post(hub.loop, [this, &hub, asked] {
            bool closed = hub.close_one();
            asio::post(first.loop, [this, closed, asked] {
                if (closed && !stopping) return accept();
                make_room(asked + 1);
            });
        });
    }
};

void prepare_process() {
    std::signal(SIGPIPE, SIG_IGN);
    // No fast bins: a request leaves thousands of small freed blocks (JSON
    // values, engine state) in them, and the next free of a large block (a
    // reply's body, a connection's page cache) then sorts them all back
    // before it can return; the per-thread caches keep small blocks quick.
    ::mallopt(M_MXFAST, 0);
    // A long load grew the heap without bound on the allocator's defaults:
    // every handler thread got an arena of its own, each keeping its own
    // high-water mark, and the first large block freed (a 4 MiB body, a
    // report's piece) raised the map threshold, so later large buffers came
    // from the arenas and stayed there, fragmented. One arena a core, and
    // blocks from 1 MiB up always mapped and given back at free (below that,
    // every session opened would map and unmap the engine's caches).
    ::mallopt(M_ARENA_MAX, int(tuning::cores()));
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    configure_engine();
}

Server::Server(Workspace workspace, int log_fd, std::vector<std::string> host_names)
    : listener_(std::make_unique<Listener>(std::move(workspace), log_fd, std::move(host_names))) {}

Server::~Server() = default;

bool Server::bind(const std::string& host, int port) { return listener_->bind(host, port); }

int Server::bind_to_any_port(const std::string& host) {
    if (!listener_->bind(host, 0)) return -1;
    error_code ec;
    auto endpoint = listener_->acceptor.local_endpoint(ec);
    return ec ? -1 : endpoint.port();
}

void Server::stop_on_signals() {
    auto& signals = listener_->signals;
    signals.add(SIGTERM);
    signals.add(SIGINT);
    signals.async_wait([listener = listener_.get()](error_code ec, int) {
        if (!ec) listener->stop_gracefully();
    });
}

namespace {

// Each loop is run by its one thread until it is stopped, with or without
// connections. A failure escaping a completion handler ends that handler's
// connection, whose last owner it was, with a line in the log; the loop goes
// on with every other one.
void run_loop(ConnectionHub& hub) {
    auto serving = asio::make_work_guard(hub.loop);
    for (;;) {
        try {
            hub.loop.run();
            return;
        } catch (const std::exception& e) {
            hub.log.line('3', std::string("meshval: a connection ended on a failure: ") + e.what());
        } catch (...) {
            hub.log.line('3', "meshval: a connection ended on a failure of unknown kind");
        }
    }
}

}  // namespace

bool Server::listen() {
    Listener& listener = *listener_;
    if (!listener.acceptor.is_open()) return false;
    listener.accept();
    listener.running = true;
    std::vector<std::thread> others;
    for (std::size_t i = 1; i < listener.hubs.size(); ++i)
        others.emplace_back([&hub = *listener.hubs[i]] { run_loop(hub); });
    run_loop(listener.first);
    for (auto& thread : others) thread.join();
    listener.running = false;
    if (listener.stopping) listener.first.log.line('6', "meshval stopped");
    return true;
}

void Server::stop() {
    for (auto& hub : listener_->hubs) hub->loop.stop();
}

bool Server::is_running() const { return listener_->running; }

}  // namespace meshval
