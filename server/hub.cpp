#include "hub.h"

#include <malloc.h>

#include <vector>

#include "connection.h"
#include "server/limits.h"

namespace meshval {

using boost::system::error_code;

namespace {
// Memory freed after a burst goes back to the system once the server is idle.
// Only glibc's own allocator can be asked: under a sanitizer its arenas were
// never set up, and malloc_trim would walk an empty one.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define MESHVAL_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define MESHVAL_SANITIZED 1
#endif
#endif
void give_back_free_memory() {
#ifndef MESHVAL_SANITIZED
    ::malloc_trim(0);
#endif
}
}  // namespace

void ConnectionHub::admit(asio::ip::tcp::socket socket) {
    if (stopping) return;
    // Replies go out as header and body writes; with Nagle's algorithm
    // each one would wait for the client's delayed ACK.
    error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    if (open >= capacity && !close_one()) return;   // every connection is busy
    std::make_shared<ClientConnection>(*this, std::move(socket))->start();
}

bool ConnectionHub::close_one() {
    for (auto* list : {&lingering, &idle, &arriving}) {
        if (list->empty()) continue;
        list->front()->close();
        return true;
    }
    return false;
}

void ConnectionHub::job_done() {
    if (--jobs > 0) return;
    if (stopping) return end_if_stopped();
    settle.expires_after(std::chrono::seconds(1));
    settle.async_wait([this](error_code ec) {
        if (!ec && jobs == 0) handlers.post(give_back_free_memory);
    });
}

void ConnectionHub::stop_gracefully() {
    if (stopping) return;
    stopping = true;
    for (auto* list : {&idle, &arriving}) {
        std::vector<ClientConnection*> waiting;
        for (ClientConnection* connection : *list)
            if (!connection->began_request()) waiting.push_back(connection);   // nothing of a request yet
        for (ClientConnection* connection : waiting) connection->close();
    }
    settle.cancel();
    deadline.expires_after(limits::stop_time);
    deadline.async_wait([this](error_code ec) {
        if (ec) return;
        log.line('4', "meshval: stopping with " + std::to_string(open) + " connections still open after " +
                          std::to_string(limits::stop_time.count()) + " s");
        loop.stop();
    });
    end_if_stopped();
}

void ConnectionHub::end_if_stopped() {
    if (stopping && open == 0 && jobs == 0) loop.stop();
}

}  // namespace meshval
