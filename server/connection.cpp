#include "connection.h"

#include <malloc.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

#include <vector>

#include "api/envelope.h"
#include "server/limits.h"
#include "tuning.h"

namespace meshval {

namespace beast = boost::beast;
using beast::error_code;

namespace {

const char not_found[] = "Not Found";
const char bad_form[] = "Upload was cut off or is not a valid form";
const std::string json_too_large = "Request body larger than " + limits::size_text(limits::json_body_bytes);
const std::string upload_too_large = "Upload larger than " + limits::size_text(limits::upload_bytes);
const char encoded[] = "Request body must not be content-encoded";

template <typename... Ts>
struct overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
overloaded(Ts...) -> overloaded<Ts...>;   // clang 14 deduces no aggregate's arguments by itself

Exchange closing(Exchange exchange) {
    exchange.keep_alive = false;
    return exchange;
}

// A failure no handler answered ends its request with the plain 500, and the
// connection with it; the next request is served as usual.
template <typename Work>
Reply guarded(const Exchange& exchange, Work work) {
    try {
        return work();
    } catch (...) {
        return internal_error(closing(exchange));
    }
}

// As guarded, for work that may have to run again: where its file's name is
// taken this second (until its last try, which is refused with the reason),
// or where it found its session locked and may not wait outside its queue.
template <typename Work>
std::optional<Reply> attempted(const Exchange& exchange, Attempt& attempt, Work work) {
    try {
        return work();
    } catch (const NameTaken& taken) {
        if (attempt.name_try < name_tries) {
            attempt.later = Attempt::Later::next_second;
            return std::nullopt;
        }
        return envelope_reply(exchange, {failure(taken.what()), {}});
    } catch (const SessionLocked&) {
        attempt.later = Attempt::Later::in_queue;
        return std::nullopt;
    } catch (...) {
        return internal_error(closing(exchange));
    }
}

// The session a body names, as its queue is keyed: its canonical path, or
// empty when the path rule refuses it (the handler then answers at once).
std::string session_of(const Workspace& workspace, const nlohmann::json& body) {
    auto path = named_session(workspace, body);
    return path ? path->string() : std::string();
}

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
        if (!ec && jobs == 0) handlers.post([] { ::malloc_trim(0); });
    });
}

void ConnectionHub::stop_gracefully() {
    if (stopping) return;
    stopping = true;
    for (auto* list : {&idle, &arriving}) {
        std::vector<ClientConnection*> waiting;
        for (ClientConnection* connection : *list)
            if (connection->buffer_.size() == 0) waiting.push_back(connection);   // nothing of a request yet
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

ClientConnection::ClientConnection(ConnectionHub& hub, asio::ip::tcp::socket socket)
    : hub_(hub), stream_(std::move(socket)), buffer_(4 * limits::header_bytes) {
    ++hub_.open;
    error_code ec;
    auto peer = stream_.socket().remote_endpoint(ec);
    client_ = ec ? "-" : address_text(peer.address());
}

ClientConnection::~ClientConnection() {
    stop_waiting();
    release_slot();
}

void ClientConnection::release_slot() {
    if (!holds_slot_) return;
    holds_slot_ = false;
    --hub_.open;
    hub_.end_if_stopped();
}

void ClientConnection::start() { read_head(); }

void ClientConnection::close() {
    stop_waiting();
    stream_.close();
    release_slot();
}

void ClientConnection::wait_in(std::list<ClientConnection*>& list) {
    if (waiting_in_) waiting_in_->erase(waiting_at_);
    waiting_at_ = list.insert(list.end(), this);
    waiting_in_ = &list;
}

void ClientConnection::stop_waiting() {
    if (!waiting_in_) return;
    waiting_in_->erase(waiting_at_);
    waiting_in_ = nullptr;
}

void ClientConnection::wait_for_request() {
    forget_request();
    if (buffer_.size() > 0) return read_head();   // pipelined
    if (hub_.stopping) {
        // Nothing more of the client's waits unread, so closing cannot reset the reply away.
        error_code ec;
        if (stream_.socket().available(ec) == 0 && !ec) return close();
        return close_gracefully();
    }
    wait_in(hub_.idle);
    wait_idle();
}

void ClientConnection::forget_request() {
    parser_.reset();
    form_.reset();
    share_ = {};
    std::string().swap(body_);
    match_ = {};
    body_kind_ = Body::none;
}

void ClientConnection::wait_idle() {
    // An idle connection keeps no more than the small buffer it waits with.
    buffer_.shrink_to_fit();
    stream_.expires_after(limits::keep_alive_idle);
    stream_.async_read_some(buffer_.prepare(1024), [self = shared_from_this()](error_code ec, std::size_t bytes) {
        self->stop_waiting();
        if (ec) return;
        self->buffer_.commit(bytes);
        self->read_head();
    });
}

void ClientConnection::read_head() {
    exchange_ = {};   // a refused head is answered as HTTP/1.1, whatever came before it
    wait_in(hub_.arriving);
    stream_.expires_after(limits::header_time);
    parser_.emplace();
    http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](error_code ec, std::size_t) {
        self->on_head(ec);
    });
}

void ClientConnection::on_head(error_code ec) {
    stop_waiting();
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
    match_ = match_route(parser_->method, request_path(parser_->target));
    if (!match_.route) {
        if (match_.allow.empty()) return send(plain_reply(early(), http::status::not_found, not_found));
        return send(method_not_allowed(early(), match_.allow));
    }
    std::visit(overloaded{
                   [&](PageHandler page) {
                       send(guarded(exchange_, [&] {
                           return content_reply(exchange_, "text/html; charset=utf-8", std::string(page()));
                       }));
                   },
                   [&](DocumentHandler document) {
                       send(guarded(exchange_, [&] {
                           auto cached = hub_.documents.find(document);
                           if (cached == hub_.documents.end())
                               cached = hub_.documents.emplace(document, document().dump()).first;
                           return content_reply(exchange_, "application/json", cached->second);
                       }));
                   },
                   [&](DownloadHandler download) {
                       offload(
                           [download, &workspace = hub_.service.workspace, name = match_.rest,
                            exchange = exchange_](Attempt&) -> std::optional<Reply> {
                               return guarded(exchange, [&] {
                                   auto file = download(workspace, name);
                                   if (!file) return plain_reply(exchange, http::status::not_found, not_found);
                                   return attachment_reply(exchange, std::move(*file));
                               });
                           },
                           [](ClientConnection& self, Reply reply) { self.send(std::move(reply)); });
                   },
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
                           return refuse({http::status::bad_request, bad_form});
                       }
                       if (!boundary) {
                           // No form: the body is counted and dropped, and the
                           // handler answers that there is no file part.
                           parser_->read_body(nullptr, limits::upload_bytes, upload_too_large, nullptr);
                           return start_body(Body::drain);
                       }
                       form_ = std::make_unique<UploadForm>(hub_.service.workspace, *boundary);
                       buffer_.reserve(buffer_.max_size());   // an upload is read in large pieces
                       parser_->read_body(&body_, limits::upload_bytes, upload_too_large, nullptr);
                       start_body(Body::upload);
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
    start_body(Body::json);
}

void ClientConnection::start_body(Body kind) {
    body_kind_ = kind;
    start_progress();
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
    switch (body_kind_) {
    case Body::json:
        return parser_->is_done() ? finish_json() : read_body();
    case Body::drain:
        return parser_->is_done() ? finish_drain() : read_body();
    case Body::upload:
        if (parser_->is_done()) return feed_upload(true);
        if (body_.size() >= tuning::upload_piece_bytes || (!body_.empty() && !more_arrived())) return feed_upload(false);
        return read_body();
    case Body::none:
        return;
    }
}

// The body is parsed on the pool, once; the handler then runs there, or in
// its session's queue: a write always, a read once it found the session
// locked. Its wait for the lock ends busy_timeout after the head arrived.
void ClientConnection::finish_json() {
    const Route& route = *match_.route;
    offload(
        [handler = std::get<JsonHandler>(route.handler), work = route.session, &workspace = hub_.service.workspace,
         body = std::move(body_), share = std::move(share_), exchange = exchange_, bodiless = route.method == "GET",
         wait = LockWait{started_ + busy_timeout}, parsed = std::optional<nlohmann::json>()](
            Attempt& attempt) mutable -> std::optional<Reply> {
            if (!parsed) {
                try {
                    parsed = bodiless ? nlohmann::json::object() : parse_json_object(body);
                } catch (const BadBody& e) {
                    return plain_reply(exchange, http::status::bad_request, e.what());
                }
                std::string().swap(body);
                if (work != SessionWork::none) attempt.session = session_of(workspace, *parsed);
                if (work == SessionWork::writes && !attempt.session.empty()) {
                    attempt.later = Attempt::Later::in_queue;
                    return std::nullopt;
                }
            }
            wait.queued = work != SessionWork::reads || attempt.queued || attempt.session.empty();
            auto reply = attempted(exchange, attempt, [&] { return envelope_reply(exchange, handler(workspace, *parsed, wait)); });
            if (reply && reply->outcome.file.empty()) reply->outcome.file = file_named(*parsed);
            return reply;
        },
        [](ClientConnection& self, Reply reply) { self.send(std::move(reply)); });
}

void ClientConnection::finish_drain() {
    offload(
        [handler = std::get<UploadHandler>(match_.route->handler), &workspace = hub_.service.workspace,
         exchange = exchange_](Attempt&) -> std::optional<Reply> {
            return guarded(exchange, [&] {
                UploadedPart none;
                return envelope_reply(exchange, {handler(workspace, none), {}});
            });
        },
        [](ClientConnection& self, Reply reply) { self.send(std::move(reply)); });
}

// The form is fed on a handler thread, since its file is written there: it
// goes there and back with each piece, and the connection reads its next
// piece only once the last one is stored. Once the form is whole, only the
// handler runs again if its name has to wait for the next second.
void ClientConnection::feed_upload(bool last) {
    struct Fed {
        std::unique_ptr<UploadForm> form;
        std::optional<Reply> reply;   // none while more of the body is to come
    };
    offload(
        [handler = std::get<UploadHandler>(match_.route->handler), &workspace = hub_.service.workspace,
         form = std::move(form_), bytes = std::move(body_), last, exchange = exchange_,
         whole = false](Attempt& attempt) mutable -> std::optional<Fed> {
            const Exchange unread = last ? exchange : closing(exchange);
            if (!whole) {
                try {
                    form->feed(bytes);
                    std::string().swap(bytes);
                    if (!last) return Fed{std::move(form), std::nullopt};
                    form->finish();
                } catch (const BadForm&) {
                    return Fed{nullptr, plain_reply(unread, http::status::bad_request, bad_form)};
                } catch (...) {
                    return Fed{nullptr, internal_error(closing(exchange))};
                }
                whole = true;
            }
            auto reply = attempted(exchange, attempt, [&] { return envelope_reply(exchange, {handler(workspace, form->part()), {}}); });
            if (!reply) return std::nullopt;
            return Fed{nullptr, std::move(*reply)};
        },
        [](ClientConnection& self, Fed fed) {
            if (fed.reply) return self.send(std::move(*fed.reply));
            self.form_ = std::move(fed.form);
            self.body_.clear();
            self.start_progress();   // the wait for the disk is not the client's
            self.read_body();
        });
}

template <typename Work, typename Then>
void ClientConnection::offload(Work work, Then then) {
    // `back` holds the connection, and only the loop calls it.
    auto back = [self = shared_from_this(), then = std::move(then)](auto result) mutable {
        self->hub_.job_done();
        then(*self, std::move(result));
    };
    ++hub_.jobs;
    hub_.handlers.run(std::move(work), [back = std::move(back), loop = hub_.loop.get_executor()](auto result) mutable {
        asio::post(loop, [back = std::move(back), result = std::move(result)]() mutable { back(std::move(result)); });
    });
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
    close_after_reply_ = !reply.message.keep_alive() || !parser_ || !parser_->is_done();
    reply_.emplace(std::move(reply.message));
    start_progress();
    write_some();
}

void ClientConnection::write_some() {
    if (reply_->is_done()) return reply_sent();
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

void ClientConnection::reply_sent() {
    reply_.reset();
    if (close_after_reply_) return close_gracefully();
    wait_for_request();
}

// What the client still sends is read and dropped for a while, so that the
// reply is not lost to a reset while its request is still arriving.
void ClientConnection::close_gracefully() {
    error_code ignored;
    stream_.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    wait_in(hub_.lingering);
    stream_.expires_after(limits::linger_time);
    drain();
}

void ClientConnection::drain() {
    stream_.async_read_some(asio::buffer(hub_.discard), [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) return self->stop_waiting();
        self->drain();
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
