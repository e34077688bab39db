// One client connection, served by its hub's event loop as Beast's examples
// serve theirs: an asynchronous session that reads a request, has its work
// run on the handler pool, writes the reply and starts over. Every wait has a
// deadline, so a connection costs a socket and a small buffer, never a thread.
//
// Its life is one Phase, changed in enter() alone, which also does what each
// phase asks of the hub (the list of closable connections it waits in) and of
// the stream (its deadline). Only its loop touches it: handler work goes to
// the pool as a Job of plain values (handoff.h), and the connection travels
// only with the continuation the pool posts back to the loop.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "handoff.h"
#include "hub.h"
#include "request_parser.h"

namespace meshval {

class ClientConnection : public std::enable_shared_from_this<ClientConnection> {
public:
    ClientConnection(ConnectionHub& hub, asio::ip::tcp::socket socket);
    ~ClientConnection();
    ClientConnection(const ClientConnection&) = delete;
    ClientConnection& operator=(const ClientConnection&) = delete;

    void start();
    void close();   // at once, whatever it is doing
    // Some of a request has arrived (a stop lets such a connection finish).
    bool began_request() const { return buffer_.size() > 0; }

private:
    // From idle or a pipelined request's end: reading_head, then a body
    // phase or handling or a reply; handling leads to a reply, or back to
    // reading_upload for an upload's next piece. A reply leads to idle (or
    // straight to reading_head) or, when it is the last, to lingering. Any
    // phase may end in closed, which is final.
    enum class Phase {
        idle,             // between requests, in the hub's idle list
        reading_head,     // in the hub's arriving list
        reading_json,     // a JSON body, kept whole for its handler
        reading_upload,   // an upload, stored a piece at a time
        draining,         // a body counted and dropped (an upload that is no form)
        handling,         // the request's work is on the handler pool
        replying,         // the next request may follow the reply
        replying_last,    // the connection closes after the reply
        lingering,        // the reply sent, the write side shut, what still comes dropped: in the lingering list
        closed,
    };
    void enter(Phase next);

    void wait_for_request();
    void wait_idle();
    void read_head();
    void on_head(boost::beast::error_code ec);
    void dispatch();
    void read_json_body();
    void start_body(Phase reading);
    void read_body();
    bool more_arrived();
    void on_body(boost::beast::error_code ec, std::size_t bytes);
    void finish_json();
    void feed_upload(bool last);
    void refuse(const Refusal& refusal);
    Exchange early() const;   // for a reply before the body was read
    void send(Reply reply);
    void log(const Outcome& outcome);
    void write_some();
    void drain();

    // Hands `job` to the pool (entering handling) and has its result back on the loop.
    void offload(Job job);
    void take(JobResult result);

    // A body or reply must move limits::progress_bytes every limits::progress_window.
    void start_progress();
    void progressed(std::size_t bytes);

    ConnectionHub& hub_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    Phase phase_ = Phase::reading_head;
    std::list<ClientConnection*>* waiting_in_ = nullptr;   // the hub's list of phase_, if it has one
    std::list<ClientConnection*>::iterator waiting_at_;

    // The request being served.
    std::optional<RequestParser> parser_;
    Exchange exchange_;
    RouteMatch match_;
    std::string body_;                   // a JSON body, or the upload's bytes not yet fed to the form
    BodyBudget::Share share_;
    std::unique_ptr<UploadForm> form_;   // with the handler pool while it stores a piece
    std::optional<http::message_generator> reply_;
    std::uint64_t moved_ = 0, moved_at_window_ = 0;
    std::string client_;                             // the peer's address, for the log
    std::chrono::steady_clock::time_point started_;  // when the request's head was read
};

}  // namespace meshval
