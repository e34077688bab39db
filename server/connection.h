// One client connection, served by the event loop as Beast's examples serve
// theirs: an asynchronous session that reads a request, has its handler run
// on a handler thread (which also writes what of the reply the socket takes
// at once), writes the rest and starts over. Every wait has a
// deadline, so a connection costs a socket and a small buffer, never a thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "body.h"
#include "form.h"
#include "handler_pool.h"
#include "replies.h"
#include "request_parser.h"
#include "routes.h"
#include "session_turns.h"

namespace meshval {

namespace asio = boost::asio;
class ClientConnection;

// What the connections of one server share. The lists and the count are
// guarded by the mutex (a handler thread puts its connection back to wait for
// the next request); the documents and the discard buffer are the loop's.
// Declared so that the handler threads go first and the loop next, each
// dropping the connections it still holds while the lists are there.
struct ConnectionHub {
    const Workspace workspace;
    BodyBudget budget;

    std::mutex mutex;   // guards the lists and the count
    // Connections that may be closed to make room for a new one, each list
    // oldest first, and closed in this order: replies already sent and being
    // drained, idle keep-alive connections, heads still arriving.
    std::list<ClientConnection*> lingering, idle, arriving;
    std::size_t open = 0;   // connections whose socket is open

    std::map<DocumentHandler, std::string> documents;   // fixed, so serialised once, when first asked
    std::array<char, 1 << 16> discard;                  // where drained bytes go
    SessionTurns turns;                                 // used by the handler threads

    asio::io_context loop{1};   // run by one thread at a time: the pool's threads take turns (handler_pool.h)
    HandlerPool handlers;

    ConnectionHub(Workspace workspace_dir, std::size_t threads, std::uint64_t budget_bytes)
        : workspace(std::move(workspace_dir)), budget(budget_bytes), handlers(threads) {}

    // Closes the first connection of the lists above; false when none may go.
    bool close_one();
    std::size_t open_connections();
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
    void write_some();
    void reply_sent();
    void close_gracefully();
    void drain();
    void release_slot();

    // Runs `work` on a handler thread and `then` with its result on the loop,
    // unless the handler thread sent the whole reply and started the next wait.
    template <typename Work, typename Then>
    void offload(Work work, Then then);
    // On the handler thread: what of a finished reply the socket takes at once.
    void write_ahead(Reply& reply);
    void write_ahead(std::optional<Reply>& reply) {
        if (reply) write_ahead(*reply);
    }
    // On the handler thread, after write_ahead: when the whole reply went out
    // and the connection stays open with nothing pipelined behind it, waits
    // for the next request from here, so the loop need not wake up for it.
    bool wait_from_handler(const Reply& reply);
    bool wait_from_handler(const std::optional<Reply>&) { return false; }

    // A body or reply must move limits::progress_bytes every limits::progress_window.
    void start_progress();
    void progressed(std::size_t bytes);

    // `arming`: a handler thread is starting the wait, and no one may close the connection until it has.
    void wait_in(std::list<ClientConnection*>& list, bool arming = false);
    void stop_waiting();

    friend struct ConnectionHub;
    ConnectionHub& hub_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    // Under the hub's mutex.
    std::list<ClientConnection*>* waiting_in_ = nullptr;
    std::list<ClientConnection*>::iterator waiting_at_;
    bool arming_ = false;   // a handler thread is starting its wait: not to be closed meanwhile

    // The request being served.
    std::optional<RequestParser> parser_;
    Exchange exchange_;
    RouteMatch match_;
    Body body_kind_ = Body::none;
    std::string body_;                 // a JSON body, or the upload's bytes not yet fed to the form
    BodyBudget::Share share_;
    std::optional<UploadForm> form_;
    std::optional<Reply> reply_;
    bool close_after_reply_ = false;
    std::uint64_t moved_ = 0, moved_at_window_ = 0;
    bool holds_slot_ = true;
};

}  // namespace meshval
