// One event loop a core, and the connections it serves: each hub's loop is
// run by one thread, and that thread alone touches the hub, its lists and
// its connections. The hubs share the Service and the handler pool.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "body.h"
#include "files/workspace.h"
#include "handler_pool.h"
#include "log.h"
#include "routes.h"
#include "store/history.h"

namespace meshval {

namespace asio = boost::asio;
class ClientConnection;

// What every loop's connections share besides the handler pool: the
// workspace (read by handlers), its change history (written by handlers,
// one at a time), the budget of bodies (given back by handlers), the log
// and the names the service answers to (hosts.h).
struct Service {
    const Workspace workspace;
    History history;
    BodyBudget budget;
    Log log;
    const std::vector<std::string> host_names;

    Service(Workspace workspace_dir, std::uint64_t budget_bytes, int log_fd, std::vector<std::string> names)
        : workspace(std::move(workspace_dir)), history(workspace), budget(budget_bytes), log(log_fd),
          host_names(std::move(names)) {}
};

// One loop and its connections, all of it touched by the loop's own thread
// alone. The lists are declared before the loop, so that the connections the
// loop still holds when it goes find them there.
struct ConnectionHub {
    Service& service;
    HandlerPool& handlers;

    // Connections that may be closed to make room for a new one, each list
    // oldest first, and closed in this order: replies already sent and being
    // drained, idle keep-alive connections, heads still arriving.
    std::list<ClientConnection*> lingering, idle, arriving;
    std::size_t open = 0;       // connections whose socket is open
    std::size_t capacity = 0;   // this loop's share of the connections the descriptors allow

    std::map<DocumentHandler, std::string> documents;   // fixed, so serialised once, when first asked
    std::array<char, 1 << 16> discard;                  // where drained bytes go

    Log& log;
    std::size_t jobs = 0;        // handler work posted and not yet back
    bool stopping = false;       // no new connections; each open one ends after its request

    asio::io_context loop{1};    // run by one thread
    asio::steady_timer settle{loop};
    asio::steady_timer deadline{loop};

    ConnectionHub(Service& shared, HandlerPool& pool, std::size_t share_of_connections)
        : service(shared), handlers(pool), capacity(share_of_connections), log(shared.log) {}

    // A connection accepted for this loop, on its own thread.
    void admit(asio::ip::tcp::socket socket);
    // Closes the first connection of the lists above; false when none may go.
    bool close_one();
    // Handler work came back and none is left: once the pool has stayed
    // idle for a second, the allocator gives back the free pages a burst
    // left inside its arenas, which it never returns by itself.
    void job_done();

    // The stop: idle connections close now, every request begun is answered
    // (for at most limits::stop_time), and the loop ends once all is done.
    void stop_gracefully();
    void end_if_stopped();
};

}  // namespace meshval
