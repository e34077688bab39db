#include "connection.h"

#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include "api/wire.h"
#include "hosts.h"
#include "server/limits.h"
#include "tuning.h"

namespace meshval {

namespace beast = boost::beast;
using beast::error_code;

namespace {

const std::string json_too_large = "Request body larger than " + limits::size_text(limits::json_body_bytes);
const std::string upload_too_large = "Upload larger than " + limits::size_text(limits::upload_bytes);
const char encoded[] = "Request body must not be content-encoded";

template <typename... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
overloaded(Ts...) -> overloaded<Ts...>;   // clang 14 deduces no aggregate's arguments by itself

// A client of the dual-stack socket as it would be on an IPv4 one.
std::string address_text(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

// An error of Beast's parser, as opposed to the client going away or being too slow.
bool malformed(const error_code& ec) {
    return ec.category() == beast::http::make_error_code(http::error::bad_value).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

ClientConnection::ClientConnection(ConnectionHub& hub, asio::ip::tcp::socket socket)
    : hub_(hub), stream_(std::move(socket)), buffer_(4 * limits::header_bytes) {
    ++hub_.open;
    error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    client_ = ec ? "-" : address_text(peer.address());
}

ClientConnection::~ClientConnection() { enter(Phase::closed); }

void ClientConnection::start() { read_head(); }

void ClientConnection::close() { enter(Phase::closed); }

void ClientConnection::enter(Phase next) {
    if (phase_ == Phase::closed) return;   // a completion queued before the close finds it so
    phase_ = next;
    if (waiting_in_) waiting_in_->erase(waiting_at_);
    waiting_in_ = nullptr;
    switch (next) {
    case Phase::idle:
        waiting_in_ = &hub_.idle;
        stream_.expires_after(limits::keep_alive_idle);
        break;
    case Phase::reading_head:
        waiting_in_ = &hub_.arriving;
        stream_.expires_after(limits::header_time);
        break;
    case Phase::reading_json:
    case Phase::reading_upload:
    case Phase::draining:
    case Phase::replying:
    case Phase::replying_last:
        start_progress();
        break;
    case Phase::handling:
        break;
    case Phase::lingering: {
        error_code ignored;
        stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        waiting_in_ = &hub_.lingering;
        stream_.expires_after(limits::linger_time);
        break;
    }
    case Phase::closed:
        stream_.close();
        --hub_.open;
        hub_.end_if_stopped();
        break;
    }
    if (waiting_in_) waiting_at_ = waiting_in_->insert(waiting_in_->end(), this);
}

void ClientConnection::wait_for_request() {
    parser_.reset();
    form_.reset();
    share_ = {};
    std::string().swap(body_);
    match_ = {};
    if (buffer_.size() > 0) return read_head();   // pipelined
    if (hub_.stopping) {
        // Nothing more of the client's waits unread, so closing cannot reset the reply away.
        error_code ec;
        if (stream_.socket().available(ec) == 0 && !ec) return close();
        enter(Phase::lingering);
        return drain();
    }
    enter(Phase::idle);
    wait_idle();
}

void ClientConnection::wait_idle() {
    // An idle connection keeps no more than the small buffer it waits with.
    buffer_.shrink_to_fit();
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](error_code ec, std::size_t bytes) {
        if (ec) return;
        self->buffer_.commit(bytes);
        self->read_head();
    });
}

void ClientConnection::read_head() {
    exchange_ = {};   // a refused head is answered as HTTP/1.1, whatever came before it
    enter(Phase::reading_head);
    parser_.emplace();
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->on_head(ec);
    });
}

void ClientConnection::on_head(error_code ec) {
    started_ = std::chrono::steady_clock::now();
    if (ec) {
        if (parser_->refusal) return refuse(*parser_->refusal);
        if (malformed(ec)) {
            auto data = buffer_.data();
            return refuse(refusal_for(*parser_, ec, {static_cast<const char*>(data.data()), data.size()}));
        }
        return;   // gone, or too slow: nothing to answer
    }
    exchange_ = {parser_->version, parser_->keep_alive(), parser_->method == "HEAD"};
    dispatch();
}

Exchange ClientConnection::early() const {
    Exchange exchange = exchange_;
    exchange.keep_alive = exchange.keep_alive && parser_ && parser_->is_done();
    return exchange;
}

void ClientConnection::refuse(const Refusal& refusal) {
    Exchange exchange = closing(exchange_);
    send(refusal.status == http::status::service_unavailable ? busy_reply(exchange, refusal.text)
                                                             : plain_reply(exchange, refusal.status, refusal.text));
}

void ClientConnection::dispatch() {
    // Before any route: a name the service is not known by is a page of
    // another site made to reach it, for whatever method and path.
    const std::string path = request_path(parser_->target);
    if (parser_->host && !answers_to(hub_.service.host_names, *parser_->host))
        return send(misdirected_reply(early(), error_text::unknown_host(shown_host(*parser_->host), allowed_hosts_variable),
                                      path.starts_with("/api/")));
    match_ = match_route(parser_->method, path);
    if (!match_.route) {
        if (match_.allow.empty()) return send(plain_reply(early(), http::status::not_found, not_found_text));
        return send(method_not_allowed(early(), match_.allow));
    }
    const Workspace* workspace = &hub_.service.workspace;
    // The page and the catalog are fixed, and served on the loop; the rest is handler work.
    auto on_loop = [&](auto reply) {
        try {
            send(reply());
        } catch (...) {
            send(internal_error(closing(exchange_)));
        }
    };
    std::visit(overloaded{
                   [&](PageHandler page) {
                       on_loop([&] { return page_reply(exchange_, page()); });
                   },
                   [&](DocumentHandler document) {
                       on_loop([&] {
                           auto cached = hub_.documents.find(document);
                           if (cached == hub_.documents.end())
                               cached = hub_.documents.emplace(document, document().dump()).first;
                           return content_reply(exchange_, "application/json", cached->second);
                       });
                   },
                   [&](DownloadHandler download) { offload(DownloadJob{download, workspace, match_.rest, exchange_}); },
                   [&](JsonHandler) {
                       // A GET carries no body (the parser refused one): its handler is given {}.
                       if (match_.route->method == "GET") return finish_json();
                       read_json_body();
                   },
                   [&](UploadHandler) {
                       if (parser_->content_encoded) return refuse({http::status::unsupported_media_type, encoded});
                       auto declared = parser_->content_length();
                       if (declared && *declared > limits::upload_bytes)
                           return refuse({http::status::payload_too_large, upload_too_large});
                       std::optional<std::string> boundary;
                       try {
                           boundary = form_boundary(parser_->content_type);
                       } catch (const BadForm&) {
                           return refuse({http::status::bad_request, std::string(bad_form_text)});
                       }
                       if (!boundary) {
                           // No form: the body is counted and dropped, and the
                           // handler answers that there is no file part.
                           parser_->read_body(nullptr, limits::upload_bytes, upload_too_large, nullptr);
                           return start_body(Phase::draining);
                       }
                       form_ = std::make_unique<UploadForm>(hub_.service.workspace, *boundary);
                       buffer_.reserve(buffer_.max_size());   // an upload is read in large pieces
                       parser_->read_body(&body_, limits::upload_bytes, upload_too_large, nullptr);
                       start_body(Phase::reading_upload);
                   },
               },
               match_.route->handler);
}

void ClientConnection::read_json_body() {
    if (parser_->content_encoded) return refuse({http::status::unsupported_media_type, encoded});
    if (!is_json_media_type(parser_->content_type))
        return refuse({http::status::unsupported_media_type, "Request body must be application/json"});
    auto declared = parser_->content_length();
    if (declared && *declared > limits::json_body_bytes)
        return refuse({http::status::payload_too_large, json_too_large});
    share_ = BodyBudget::Share(hub_.service.budget);
    if (declared && !share_.grow(*declared))
        return refuse({http::status::service_unavailable, "Too many request bodies in memory at once; retry shortly"});
    body_.reserve(declared.value_or(0));
    parser_->read_body(&body_, limits::json_body_bytes, json_too_large, &share_);
    start_body(Phase::reading_json);
}

void ClientConnection::start_body(Phase reading) {
    enter(reading);
    if (parser_->is_done()) return on_body({}, 0);
    if (!parser_->expects_continue || exchange_.version < 11) return read_body();
    static constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(go_on), [self = shared_from_this()](error_code ec, std::size_t) {
        if (!ec) self->read_body();
    });
}

// Bytes waiting in the socket, to be read before the upload's next piece is stored.
bool ClientConnection::more_arrived() {
    error_code ec;
    return stream_.socket().available(ec) > 0 && !ec;
}

void ClientConnection::read_body() {
    http::async_read_some(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t bytes) {
        self->on_body(ec, bytes);
    });
}

void ClientConnection::on_body(error_code ec, std::size_t bytes) {
    if (ec) {
        if (parser_->refusal) return refuse(*parser_->refusal);
        if (malformed(ec)) return refuse({http::status::bad_request, "Malformed request body"});
        return;   // gone, or too slow: what was received is dropped with the connection
    }
    progressed(bytes);
    const bool done = parser_->is_done();
    switch (phase_) {
    case Phase::reading_json:
        return done ? finish_json() : read_body();
    case Phase::draining:
        if (!done) return read_body();
        return offload(DrainJob{std::get<UploadHandler>(match_.route->handler), &hub_.service.workspace,
                                &hub_.service.history, client_, exchange_});
    case Phase::reading_upload:
        if (done) return feed_upload(true);
        if (body_.size() >= tuning::upload_piece_bytes || (!body_.empty() && !more_arrived())) return feed_upload(false);
        return read_body();
    default:
        return;
    }
}

void ClientConnection::finish_json() {
    const Route& route = *match_.route;
    offload(JsonJob{std::get<JsonHandler>(route.handler), route.session, &hub_.service.workspace,
                    &hub_.service.history, client_, std::move(body_), std::move(share_), exchange_,
                    route.method == "GET", LockWait{started_ + busy_timeout}});
}

// The form goes to a handler thread and back with each piece, since its file
// is written there; the next piece is read only once the last one is stored.
void ClientConnection::feed_upload(bool last) {
    offload(UploadJob{std::get<UploadHandler>(match_.route->handler), match_.route->session, &hub_.service.workspace,
                      &hub_.service.history, client_, std::move(form_), std::move(body_), last, exchange_});
}

void ClientConnection::offload(Job job) {
    enter(Phase::handling);
    ++hub_.jobs;
    hub_.handlers.run(std::move(job), hub_.loop.get_executor(), [self = shared_from_this()](JobResult result) {
        self->hub_.job_done();
        self->take(std::move(result));
    });
}

void ClientConnection::take(JobResult result) {
    if (auto* reply = std::get_if<Reply>(&result)) return send(std::move(*reply));
    form_ = std::move(std::get<FormFed>(result).form);
    body_.clear();
    enter(Phase::reading_upload);   // the wait for the disk is not the client's
    read_body();
}

void ClientConnection::log(const Outcome& outcome) {
    const bool writes = match_.route && match_.route->writes;
    const auto took = std::chrono::steady_clock::now() - started_;
    std::string_view method = parser_ ? std::string_view(parser_->method) : std::string_view();
    std::string_view target = parser_ ? std::string_view(parser_->target) : std::string_view();
    if (auto line = request_line({method, target, client_, writes, outcome, took}))
        hub_.log.line(line->level, line->text);
}

void ClientConnection::send(Reply reply) {
    log(reply.outcome);
    const bool last = !reply.message.keep_alive() || !parser_ || !parser_->is_done();
    reply_.emplace(std::move(reply.message));
    enter(last ? Phase::replying_last : Phase::replying);
    write_some();
}

void ClientConnection::write_some() {
    if (reply_->is_done()) {
        reply_.reset();
        if (phase_ == Phase::replying) return wait_for_request();
        // What the client still sends is read and dropped for a while, so
        // that the reply is not lost to a reset while its request is still arriving.
        enter(Phase::lingering);
        return drain();
    }
    error_code ec;
    auto buffers = reply_->prepare(ec);
    if (ec) return close();   // a file that cannot be read: the reply cannot be finished
    stream_.async_write_some(buffers, [self = shared_from_this()](error_code ec, std::size_t bytes) {
        if (ec) return;
        self->reply_->consume(bytes);
        self->progressed(bytes);
        self->write_some();
    });
}

void ClientConnection::drain() {
    stream_.async_read_some(asio::buffer(hub_.discard), [self = shared_from_this()](error_code ec, std::size_t) {
        if (!ec) self->drain();
    });
}

void ClientConnection::start_progress() {
    moved_at_window_ = moved_;
    stream_.expires_after(limits::progress_window);
}

void ClientConnection::progressed(std::size_t bytes) {
    moved_ += bytes;
    if (moved_ - moved_at_window_ >= limits::progress_bytes) start_progress();
}

}  // namespace meshval
