// One client connection, served by its event loop as Beast's examples serve
// theirs: an asynchronous session that reads a request, has its handler run
// on the handler pool, writes the reply and starts over. Every wait has a
// deadline, so a connection costs a socket and a small buffer, never a thread.
//
// Each core runs a loop of its own (ConnectionHub), one thread each, and only
// its loop touches a connection: its stream, timers, buffers and the hub's
// lists. Handler work is posted to the pool as a function of the values it
// captured; the connection travels with it only inside the continuation that
// is posted back to its loop (offload), so no other thread can reach the stream.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "body.h"
#include "form.h"
#include "handler_pool.h"
#include "log.h"
#include "replies.h"
#include "request_parser.h"
#include "routes.h"

namespace meshval {

namespace asio = boost::asio;
class ClientConnection;

// What every loop's connections share besides the handler pool: the
// workspace (read by handlers), the budget of bodies (given back by
// handlers) and the log.
struct Service {
    const Workspace workspace;
    BodyBudget budget;
    Log log;

    Service(Workspace workspace_dir, std::uint64_t budget_bytes, int log_fd)
        : workspace(std::move(workspace_dir)), budget(budget_bytes), log(log_fd) {}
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

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(ConnectionHub& hub, asio::ip::tcp::socket socket);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    void start();
    void close();   // at once, whatever it is doing
    boost::beast::tcp_stream& stream() { return stream_; }

private:
    enum class Body { none, json, upload, drain };

    void wait_for_request();
    void forget_request();
    void wait_idle();
    void read_head();
    void on_head(boost::beast::error_code ec);
    void dispatch();
    void read_json_body();
    void start_body(Body kind);
    void read_body();
    bool more_arrived();
    void on_body(boost::beast::error_code ec, std::size_t bytes);
    void finish_json();
    void finish_drain();
    void feed_upload(bool last);
    void refuse(const Refusal& refusal);
    Exchange early() const;   // for a reply before the body was read
    void send(Reply reply);
    void log(const Outcome& outcome);
    void write_some();
    void reply_sent();
    void close_gracefully();
    void drain();
    void release_slot();

    // Runs `work` as the handler pool runs it (HandlerPool::run) and
    // `then(*this, result)` back on the loop.
    template <typename Work, typename Then>
    void offload(Work work, Then then);

    // A body or reply must move limits::progress_bytes every limits::progress_window.
    void start_progress();
    void progressed(std::size_t bytes);

    void wait_in(std::list<ClientConnection*>& list);
    void stop_waiting();

    friend struct ConnectionHub;
    ConnectionHub& hub_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::list<ClientConnection*>* waiting_in_ = nullptr;   // one of the hub's lists, or none
    std::list<ClientConnection*>::iterator waiting_at_;

    // The request being served.
    std::optional<RequestParser> parser_;
    Exchange exchange_;
    RouteMatch match_;
    Body body_kind_ = Body::none;
    std::string body_;                 // a JSON body, or the upload's bytes not yet fed to the form
    BodyBudget::Share share_;
    std::unique_ptr<UploadForm> form_;   // with the handler pool while it stores a piece
    std::optional<http::message_generator> reply_;
    bool close_after_reply_ = false;
    std::uint64_t moved_ = 0, moved_at_window_ = 0;
    std::string client_;                             // the peer's address, for the log
    std::chrono::steady_clock::time_point started_;  // when the request's head was read
    bool holds_slot_ = true;
};

}  // namespace meshval
