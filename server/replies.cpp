#include "replies.h"

#include <boost/beast/core/file_posix.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/string_body.hpp>

namespace meshval {

namespace {

// Only the file's own name goes into the header, with anything that could
// break the header line replaced.
std::string attachment(const std::string& name) {
    std::string quoted;
    for (unsigned char c : name)
        quoted += (c < 0x20 || c == 0x7f || c == '"' || c == '\\') ? '_' : char(c);
    return "attachment; filename=\"" + quoted + "\"";
}

template <typename Body>
void frame(http::response<Body>& res, const Exchange& exchange) {
    res.version(exchange.version);
    res.keep_alive(exchange.keep_alive);
}

// HEAD gets the header the body would have had, Content-Length included.
Reply finish(http::response<http::string_body> res, const Exchange& exchange) {
    frame(res, exchange);
    res.prepare_payload();
    if (!exchange.head) return Reply(std::move(res));
    http::response<http::empty_body> head(std::move(res.base()));
    return Reply(std::move(head));
}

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

Reply plain_reply(const Exchange& exchange, http::status status, std::string_view message) {
    return finish(text(status, message), exchange);
}

Reply method_not_allowed(const Exchange& exchange, std::string_view allow) {
    auto res = text(http::status::method_not_allowed, "Method Not Allowed");
    res.set(http::field::allow, allow);
    return finish(std::move(res), exchange);
}

Reply busy_reply(const Exchange& exchange, std::string_view message) {
    auto res = text(http::status::service_unavailable, message);
    res.set(http::field::retry_after, "1");
    return finish(std::move(res), exchange);
}

Reply internal_error(const Exchange& exchange) {
    return plain_reply(exchange, http::status::internal_server_error, "Internal Server Error");
}

Reply content_reply(const Exchange& exchange, std::string_view content_type, std::string body) {
    return finish(with_body(http::status::ok, content_type, std::move(body)), exchange);
}

Reply envelope_reply(const Exchange& exchange, const nlohmann::json& envelope) {
    return content_reply(exchange, "application/json", envelope.dump());
}

Reply attachment_reply(const Exchange& exchange, Download download) {
    auto header = [&](auto& res) {
        frame(res, exchange);
        res.set(http::field::content_type, download.content_type);
        res.set(http::field::content_disposition, attachment(download.name));
        res.content_length(download.size);
    };
    if (exchange.head) {
        http::response<http::empty_body> res(http::status::ok, 11);
        header(res);
        return Reply(std::move(res));
    }
    boost::beast::file_posix file;
    file.native_handle(download.file.release());
    // The body is what lies after the descriptor's offset; a file just
    // written (a snapshot) has it at the end.
    boost::beast::error_code ec;
    file.seek(0, ec);
    http::response<http::file_body> res(http::status::ok, 11);
    if (!ec) res.body().reset(std::move(file), ec);
    if (ec) throw boost::beast::system_error(ec);
    header(res);
    return Reply(std::move(res));
}

}  // namespace meshval
