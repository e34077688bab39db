// One request as it arrives, read by Beast's parser under the limits of
// server/limits.h. The head's framing is checked field by field; the body is
// counted against its route's limit and handed on piece by piece.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "body.h"

namespace meshval {

namespace http = boost::beast::http;

// An answer given before the request was read whole.
struct Refusal {
    http::status status;
    std::string text;
};

class RequestParser : public http::basic_parser<true> {
public:
    RequestParser();

    // The head, once is_header_done().
    std::string method;
    std::string target;
    unsigned version = 11;
    std::string content_type;
    bool content_encoded = false;
    bool expects_continue = false;
    std::optional<std::string> host;   // the one Host field (absent only from an HTTP/1.0 request)
    bool has_body() const { return chunked() || content_length().value_or(0) > 0; }

    // Set when a callback stopped the parse: the status and text to answer with.
    std::optional<Refusal> refusal;

    // Where the body goes: appended to `*into` (or dropped when null), at most
    // `limit` bytes, each byte first taken from `share` when one is given.
    void read_body(std::string* into, std::uint64_t limit, std::string too_large, BodyBudget::Share* share);

private:
    void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                         int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(http::field field, boost::beast::string_view name, boost::beast::string_view value,
                       boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    void refuse(boost::beast::error_code& ec, http::status status, std::string text);
    std::size_t deliver(boost::beast::string_view body, boost::beast::error_code& ec);

    std::size_t fields_ = 0;
    bool has_length_ = false;
    bool has_transfer_coding_ = false;
    std::string* body_ = nullptr;
    std::uint64_t limit_ = 0;
    std::string too_large_;
    BodyBudget::Share* share_ = nullptr;
    std::uint64_t received_ = 0;
};

// What to answer a request whose head Beast's parser refused with `ec`; the
// bytes it left unparsed tell an overlong target from an overlong head.
Refusal refusal_for(const RequestParser& parser, const boost::beast::error_code& ec,
                    boost::beast::string_view unparsed);

}  // namespace meshval
