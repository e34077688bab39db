/*
 * Turns results and refusals into HTTP messages ready to send, each paired with an Outcome that
 * the log reads. Text, JSON and HTML bodies go through finish(), which adds the common headers
 * with frame(), measures the body and drops it for HEAD. A download bypasses finish():
 * attachment_reply() calls frame() itself and lets DescriptorBody read the file piece by piece
 * while the message is being sent. finish() fills in only the outcome's status, so callers add the
 * file name or error afterwards.
 */
#include "replies.h"

#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/optional.hpp>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "web/page.h"

namespace meshval {

namespace {

// What a reply that is no page allows a browser to do with it: nothing.
constexpr std::string_view reply_policy = "default-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// The page runs the script and style it was built with (their hashes), shows
// its icon (a data: URL), talks to its own server and is framed by no one.
const std::string& page_policy() {
    // Built on the first call, which the language makes safe across threads, and kept for the life
    // of the process, so views of it stay valid.
    static const std::string policy = "default-src 'none'; script-src " + std::string(index_script_sources()) +
                                      "; style-src " + std::string(index_style_sources()) +
                                      "; img-src data:; connect-src 'self'; base-uri 'none'; form-action 'self'; "
                                      "frame-ancestors 'none'";
    return policy;
}

// Only the file's own name goes into the header, with anything that could
// break the header line replaced.
std::string attachment(const std::string& name) {
    std::string quoted;
    for (unsigned char c : name)
        quoted += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : char(c);
    return "attachment; filename=\"" + quoted + "\"";
}

// A file sent from its descriptor, read from its start in large pieces:
// Beast's own file body reads 4 KiB at a time, a system call each way per
// piece. The descriptor's offset is never used, so a file just written (a
// snapshot) needs no seek. A file that ends before its announced size fails
// the reply, which then cannot be finished.
struct DescriptorBody {
    // The size is what the header announces and the most that get() sends, even if the file has
    // grown since.
    struct value_type {
        FileHandle file;
        std::uint64_t size = 0;
    };
    static std::uint64_t size(const value_type& body) { return body.size; }

    class writer {
    public:
        using const_buffers_type = boost::asio::const_buffer;
        static constexpr std::size_t piece = 64 * 1024;

        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

        void init(boost::beast::error_code& ec) { ec = {}; }

        // Hands out the next piece and whether more follows. None means the end, or a failure when
        // ec is set. The piece lies in buffer_, so it holds only until the next call.
        boost::optional<std::pair<const_buffers_type, bool>> get(boost::beast::error_code& ec) {
            ec = {};
            // An empty file ends here, before a buffer is allocated or anything is read.
            if (sent_ >= body_.size) return boost::none;
            if (!buffer_) buffer_ = std::make_unique<char[]>(piece);
            // A file of 150,000 bytes goes out as 65,536, 65,536 and 18,928.
            const std::size_t want = std::size_t(std::min<std::uint64_t>(piece, body_.size - sent_));
            ssize_t got;
            do got = ::pread(body_.file.get(), buffer_.get(), want, off_t(sent_));
            while (got < 0 && errno == EINTR);
            if (got < 0) {
                ec.assign(errno, boost::system::generic_category());
                return boost::none;
            }
            // Going on would leave sent_ where it is and hand out empty pieces without end.
            if (got == 0) {
                ec = http::error::short_read;
                return boost::none;
            }
            // A read may return less than asked; the next one starts where it stopped. The flag
            // turns false with the last byte, which spares a further call.
            sent_ += std::uint64_t(got);
            return std::make_pair(const_buffers_type(buffer_.get(), std::size_t(got)), sent_ < body_.size);
        }

    private:
        // Refers to the body inside the message, which must therefore outlive the writer.
        const value_type& body_;
        std::uint64_t sent_ = 0;
        std::unique_ptr<char[]> buffer_;
    };
};

// Sets the headers common to all replies, whatever the body type. Content-Length is left to the
// caller: finish() measures the body, attachment_reply() states the file's size.
template <typename Body>
void frame(http::response<Body>& res, const Exchange& exchange, std::string_view policy = reply_policy) {
    // The version comes first because keep_alive() depends on it: HTTP/1.1 needs a Connection
    // field to close, HTTP/1.0 one to stay open.
    res.version(exchange.version);
    res.keep_alive(exchange.keep_alive);
    res.set("Content-Security-Policy", policy);
    res.set("X-Frame-Options", "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Referrer-Policy", "no-referrer");
    res.set("Cross-Origin-Opener-Policy", "same-origin");
    res.set("Cross-Origin-Resource-Policy", "same-origin");
}

// HEAD gets the header the body would have had, Content-Length included.
Reply finish(http::response<http::string_body> res, const Exchange& exchange, std::string_view policy = reply_policy) {
    frame(res, exchange, policy);
    // Must run while the body is still there, before the HEAD branch keeps the header alone.
    res.prepare_payload();
    Outcome outcome;
    // Read before res is moved into the generator.
    outcome.status = res.result_int();
    if (!exchange.head) return {http::message_generator(std::move(res)), std::move(outcome)};
    // Moves the header part only. The length is not computed again, as the empty body would make
    // it 0.
    http::response<http::empty_body> head(std::move(res.base()));
    return {http::message_generator(std::move(head)), std::move(outcome)};
}

// The version 11 is a placeholder that frame() replaces with the request's own.
http::response<http::string_body> with_body(http::status status, std::string_view content_type, std::string body) {
    http::response<http::string_body> res(status, 11);
    res.set(http::field::content_type, content_type);
    res.body() = std::move(body);
    return res;
}

http::response<http::string_body> text(http::status status, std::string_view text) {
    return with_body(status, "text/plain; charset=utf-8", std::string(text) + "\n");
}

}  // namespace

// The outcome is not marked failed here; request_line() logs a status of 400 or more by itself.
Reply plain_reply(const Exchange& exchange, http::status status, std::string_view message) {
    return finish(text(status, message), exchange);
}

Reply method_not_allowed(const Exchange& exchange, std::string_view allow) {
    auto res = text(http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, allow);
    return finish(std::move(res), exchange);
}

// Retry-After is in seconds, so the client is asked to come back after one.
Reply busy_reply(const Exchange& exchange, std::string_view message) {
    auto res = text(http::status::service_unavailable, message);
    res.set(http::field::retry_after, "1");
    return finish(std::move(res), exchange);
}

// The client gets a fixed text without the cause; the status is what raises the log line to level
// '3'.
Reply internal_error(const Exchange& exchange) {
    return plain_reply(exchange, http::status::internal_server_error, "Internal Server Error");
}

Reply content_reply(const Exchange& exchange, std::string_view content_type, std::string body) {
    return finish(with_body(http::status::ok, content_type, std::move(body)), exchange);
}

// The one reply sent with page_policy(); the others keep the default that allows no script or
// style.
Reply page_reply(const Exchange& exchange, std::string_view html) {
    return finish(with_body(http::status::ok, "text/html; charset=utf-8", std::string(html)), exchange, page_policy());
}

// The same refusal in two shapes: a JSON envelope for an API route, a small HTML page otherwise.
Reply misdirected_reply(const Exchange& exchange, const std::string& message, bool api) {
    std::string body;
    if (api) {
        body = failure(message).dump();
    } else {
        // Each character is replaced once on its way to a new string, so the ampersands of the
        // entities are not escaped again: "a<b" becomes "a&lt;b".
        std::string escaped;
        for (char c : message) {
            switch (c) {
            case '&': escaped += "&amp;"; break;
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '"': escaped += "&quot;"; break;
            default: escaped += c;
            }
        }
        body = "<!doctype html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>Not a name of this server</title></head>\n"
               "<body><h1>Not a name of this server</h1>\n<p>" + escaped + "</p></body>\n</html>\n";
    }
    Reply reply = finish(with_body(http::status::misdirected_request, api ? "application/json" : "text/html; charset=utf-8",
                                   std::move(body)),
                         exchange);
    // The status alone would get the request logged; these add the message to its line.
    reply.outcome.failed = true;
    reply.outcome.error = message;
    return reply;
}

Reply envelope_reply(const Exchange& exchange, const Envelope& envelope) {
    const nlohmann::json& fields = envelope.fields;
    // Text already serialised is sent as it is, while the outcome below is still drawn from
    // fields, so the two must agree.
    Reply reply = content_reply(exchange, "application/json", envelope.text.empty() ? fields.dump() : envelope.text);
    reply.outcome.file = file_named(fields);
    // A missing "success" counts as failure. The HTTP status stays 200 either way, so only the
    // failed flag tells the log.
    if (fields.value("success", false)) return reply;
    reply.outcome.failed = true;
    // The type is checked first because converting a value that is no string would throw.
    if (auto error = fields.find("error"); error != fields.end() && error->is_string()) reply.outcome.error = *error;
    return reply;
}

Reply attachment_reply(const Exchange& exchange, Download download) {
    // Shared by both branches, so that HEAD and GET send the same headers although their body
    // types differ.
    auto header = [&](auto& res) {
        frame(res, exchange);
        res.set(http::field::content_type, download.content_type);
        res.set(http::field::content_disposition, attachment(download.name));
        // Stated outright, since for HEAD the empty body could not supply the file's size.
        res.content_length(download.size);
    };
    Outcome outcome;
    outcome.file = download.name;
    if (exchange.head) {
        http::response<http::empty_body> res(http::status::ok, 11);
        header(res);
        return {http::message_generator(std::move(res)), std::move(outcome)};
    }
    http::response<DescriptorBody> res(http::status::ok, 11);
    // Only the file leaves download; header() still reads its name, type and size afterwards.
    res.body().file = std::move(download.file);
    res.body().size = download.size;
    header(res);
    return {http::message_generator(std::move(res)), std::move(outcome)};
}

}  // namespace meshval
