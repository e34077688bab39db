/*
 * Checks one request's head through Beast's parser callbacks, then counts its body against a limit
 * and appends it to the caller's string. Beast calls back for the request line, each field, the
 * end of the head and each piece of body, in that order; what one callback stores, later ones
 * test. A callback that objects records a status and text in `refusal` and sets an error code,
 * which stops the parse. The caller must name the body's destination and limit through `read_body`
 * before body bytes arrive.
 */
#include "request_parser.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>

#include "server/limits.h"

namespace meshval {

namespace {

const char too_many_fields[] = "Request header fields too large";
std::string target_too_long() { return "Request target longer than " + limits::size_text(limits::target_bytes); }
const char malformed[] = "Malformed request";

}  // namespace

RequestParser::RequestParser() {
    header_limit(std::uint32_t(limits::header_bytes));
    body_limit(boost::none);   // each route's limit is applied as the body arrives
}

// `bad_value` only stops Beast; the real answer is in `refusal`. `refusal_for` does not look
// there, and would turn this code into a plain 400.
void RequestParser::refuse(boost::beast::error_code& ec, http::status status, std::string text) {
    refusal = Refusal{status, std::move(text)};
    ec = http::error::bad_value;
}

void RequestParser::on_request_impl(http::verb, boost::beast::string_view method_text,
                                    boost::beast::string_view target_text, int version_number,
                                    boost::beast::error_code& ec) {
    if (target_text.size() > limits::target_bytes) return refuse(ec, http::status::uri_too_long, target_too_long());
    method = method_text;
    target = target_text;
    version = unsigned(version_number);
}

void RequestParser::on_field_impl(http::field field, boost::beast::string_view, boost::beast::string_view value,
                                  boost::beast::error_code& ec) {
    // Counted before the comparison, so exactly `header_fields` fields pass and the next one is
    // refused.
    if (++fields_ > limits::header_fields)
        return refuse(ec, http::status::request_header_fields_too_large, too_many_fields);
    switch (field) {
    case http::field::content_length:
        // Beast takes a list of equal values; a second length, or anything but
        // digits, makes the framing ambiguous to someone on the way.
        if (has_length_ || value.empty() ||
            !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return refuse(ec, http::status::bad_request, "Content-Length must be one plain decimal number");
        has_length_ = true;
        break;
    case http::field::transfer_encoding:
        // The whole value is compared, ignoring case: "Chunked" passes, "gzip, chunked" does not,
        // nor does a second field of any value.
        if (has_transfer_coding_ || !boost::beast::iequals(value, "chunked"))
            return refuse(ec, http::status::bad_request, "Transfer-Encoding must be chunked alone");
        has_transfer_coding_ = true;
        break;
    case http::field::content_type:
        if (content_type.empty()) content_type = value;
        break;
    case http::field::content_encoding:
        content_encoded = true;
        break;
    case http::field::host:
        // An empty first value still sets `host`, so a repeat is caught here and emptiness is told
        // from absence at the end of the head.
        if (host) return refuse(ec, http::status::bad_request, "Request has more than one Host field");
        host = value;
        break;
    case http::field::expect:
        expects_continue = boost::beast::iequals(value, "100-continue");
        break;
    default:
        break;
    }
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
    // The two fields may come in either order, so this waits until all have been seen.
    if (has_length_ && has_transfer_coding_)
        return refuse(ec, http::status::bad_request, "Transfer-Encoding and Content-Length together");
    // "Content-Length: 0" passes, since `has_body` needs chunked coding or a length above zero.
    if ((method == "GET" || method == "HEAD") && has_body())
        return refuse(ec, http::status::bad_request, "A " + method + " request carries no body");
    // HTTP/1.1 has every request name the server it is for (RFC 9112, 3.2).
    if (!host && version >= 11) return refuse(ec, http::status::bad_request, "Request has no Host field");
    if (host && host->empty()) return refuse(ec, http::status::bad_request, "Request has an empty Host field");
}

// Both pointers are borrowed and must outlive the parse. Until this is called the limit is 0, so
// any non-empty piece is refused.
void RequestParser::read_body(std::string* into, std::uint64_t limit, std::string too_large, BodyBudget::Share* share) {
    body_ = into;
    limit_ = limit;
    too_large_ = std::move(too_large);
    share_ = share;
}

std::size_t RequestParser::deliver(boost::beast::string_view body, boost::beast::error_code& ec) {
    // With a limit of 100 and 90 received, 10 more bytes fit and 11 do not. The `min` keeps the
    // unsigned subtraction from wrapping if the limit is set below what has already arrived.
    if (body.size() > limit_ - std::min(received_, limit_)) {
        refuse(ec, http::status::payload_too_large, too_large_);
        return 0;
    }
    // Only the shortfall is requested: with 4096 held and 4000 received, a 200-byte piece grows
    // the share by 104.
    if (share_ && received_ + body.size() > share_->held() && !share_->grow(received_ + body.size() - share_->held())) {
        refuse(ec, http::status::service_unavailable, "Too many request bodies in memory at once; retry shortly");
        return 0;
    }
    // Reached only once both checks pass, so a refused piece is neither counted nor appended;
    // dropped bytes still count towards the limit.
    received_ += body.size();
    if (body_) body_->append(body.data(), body.size());
    return body.size();
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
    return deliver(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t size, boost::beast::string_view, boost::beast::error_code& ec) {
    // A chunk declared beyond the limit is refused before any of it is read.
    if (size > limit_ - std::min(received_, limit_)) refuse(ec, http::status::payload_too_large, too_large_);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                              boost::beast::error_code& ec) {
    return deliver(body, ec);
}

Refusal refusal_for(const RequestParser& parser, const boost::beast::error_code& ec, boost::beast::string_view unparsed) {
    if (ec != http::error::header_limit) return {http::status::bad_request, malformed};
    if (!parser.method.empty()) return {http::status::request_header_fields_too_large, too_many_fields};
    // The request line alone overran the head: its target is too long,
    // unless what precedes the first blank is.
    auto first_space = unparsed.find(' ');
    // "GET /aaa..." has its first blank at index 3, so the target is blamed; with no blank in the
    // first 32 bytes the answer is 431.
    if (first_space != unparsed.npos && first_space < 32) return {http::status::uri_too_long, target_too_long()};
    return {http::status::request_header_fields_too_large, too_many_fields};
}

}  // namespace meshval
