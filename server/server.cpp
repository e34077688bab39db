#include "server/server.h"

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "connection.h"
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
    ConnectionHub hub;
    tcp::acceptor acceptor{hub.loop};
    asio::steady_timer retry{hub.loop};
    asio::signal_set signals{hub.loop};
    std::atomic<bool> running{false};

    Listener(Workspace workspace, int log_fd)
        : hub(std::move(workspace), tuning::handler_threads, limits::json_budget_bytes, log_fd) {}

    void stop_gracefully() {
        error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        signals.cancel();
        hub.stop_gracefully();
    }

    bool bind(const std::string& host, int port) {
        error_code ec;
        tcp::endpoint endpoint(asio::ip::make_address(host, ec), std::uint16_t(port));
        if (!ec) acceptor.open(endpoint.protocol(), ec);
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

    void accept() {
        acceptor.async_accept(hub.loop, [this](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || hub.stopping) return;
            if (ec) {
                // Out of descriptors: make room, or wait a moment for one to
                // come free; never stop accepting.
                if (out_of_descriptors(ec) && !hub.close_one()) {
                    retry.expires_after(std::chrono::milliseconds(20));
                    retry.async_wait([this](error_code waited) {
                        if (!waited) accept();
                    });
                    return;
                }
                return accept();
            }
            accept();
            // Replies go out as header and body writes; with Nagle's algorithm
            // each one would wait for the client's delayed ACK.
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (hub.open >= connection_capacity() && !hub.close_one()) return;   // every connection is busy
            std::make_shared<ClientConnection>(hub, std::move(socket))->start();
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
    // from the arenas and stayed there, fragmented. Two arenas for two cores'
    // worth of work, and blocks from 1 MiB up always mapped and given back
    // at free (below that, every session opened would map and unmap the
    // engine's caches).
    ::mallopt(M_ARENA_MAX, 2);
    ::mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    configure_engine();
}

Server::Server(Workspace workspace, int log_fd)
    : listener_(std::make_unique<Listener>(std::move(workspace), log_fd)) {}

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

bool Server::listen() {
    if (!listener_->acceptor.is_open()) return false;
    listener_->accept();
    listener_->running = true;
    // This thread is the loop's only one. A failure escaping a completion
    // handler ends that handler's connection, whose last owner it was; the
    // loop goes on with every other one.
    for (;;) {
        try {
            listener_->hub.loop.run();
            break;
        } catch (...) {
        }
    }
    listener_->running = false;
    if (listener_->hub.stopping) listener_->hub.log.line('6', "meshval stopped");
    return true;
}

void Server::stop() { listener_->hub.loop.stop(); }

bool Server::is_running() const { return listener_->running; }

}  // namespace meshval
