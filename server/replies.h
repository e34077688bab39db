// The replies the service sends, as Beast messages behind one type, so that
// a handler thread can build one and the event loop write it, with what the
// log says of each. Every reply carries the headers that keep other sites'
// pages from framing it, sniffing it or reading it; the page's policy lets
// it run its own inline script and style alone, every other reply's none.
#pragma once

#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/status.hpp>

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "reports/reports.h"
#include "api/envelope.h"

namespace meshval {

namespace http = boost::beast::http;

// What the log tells of a reply.
struct Outcome {
    unsigned status = 200;
    bool failed = false;   // an envelope with `success` false
    std::string error;     // its `error`
    std::string file;      // the file it names, without its folder
};

struct Reply {
    http::message_generator message;
    Outcome outcome;
};

// What a reply must match in the request it answers.
struct Exchange {
    unsigned version = 11;
    bool keep_alive = true;
    bool head = false;   // headers only, with the length the body would have
};

// The same, with the connection closed after the reply.
inline Exchange closing(Exchange exchange) {
    exchange.keep_alive = false;
    return exchange;
}

// Refusals given both on the loop and on the handler pool.
inline constexpr std::string_view not_found_text = "Not Found";
inline constexpr std::string_view bad_form_text = "Upload was cut off or is not a valid form";

// Text for people: errors and refusals, without the envelope.
Reply plain_reply(const Exchange& exchange, http::status status, std::string_view text);
// 405 with the methods the path does take.
Reply method_not_allowed(const Exchange& exchange, std::string_view allow);
// 503 that tells the client when to come back.
Reply busy_reply(const Exchange& exchange, std::string_view text);
// The plain 500 of a failure no handler answered: no detail of it, ever.
Reply internal_error(const Exchange& exchange);

Reply content_reply(const Exchange& exchange, std::string_view content_type, std::string body);
Reply page_reply(const Exchange& exchange, std::string_view html);
// 421 for a request whose Host is none of the service's names: `message` as
// the envelope's error for the API (`api`), else in a short page.
Reply misdirected_reply(const Exchange& exchange, const std::string& message, bool api);
Reply envelope_reply(const Exchange& exchange, const Envelope& envelope);
// A generated file as an attachment, sent from its descriptor as the client reads.
Reply attachment_reply(const Exchange& exchange, Download download);

}  // namespace meshval
