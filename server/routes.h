// The route table: every route's method, path and handler in one row, from
// which matching, 404, 405 and Allow all follow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "api/handlers.h"
#include "files/workspace.h"

namespace meshval {

// The kinds of handler, each reading its request its own way.
using PageHandler = std::string_view (*)();                                // GET, the page as HTML
using DocumentHandler = nlohmann::json (*)();                              // GET, a JSON document
using JsonHandler = Envelope (*)(const Call&, const nlohmann::json&);   // POST, JSON to envelope; GET, {} to envelope
using UploadHandler = nlohmann::json (*)(const Call&, UploadedPart&);        // POST, form to envelope
using DownloadHandler = std::optional<Download> (*)(const Workspace&, const std::string&);   // GET, rest to a file
using Handler = std::variant<PageHandler, DocumentHandler, JsonHandler, UploadHandler, DownloadHandler>;

// How a route's work meets the session its body names: not at all; side by
// side with the session's other reads until it finds the session locked, and
// then in its queue; or always in its queue, one request at a time.
enum class SessionWork { none, reads, writes };

struct Route {
    std::string_view method;   // a GET route answers HEAD as well
    std::string_view path;
    bool prefix = false;       // path is followed by a non-empty rest, the handler's argument
    Handler handler;
    bool writes = false;       // creates or changes a file when it succeeds: logged
    SessionWork session = SessionWork::none;
};

// The route for a request, or the Allow of a path that other methods take
// (405), or neither (404).
struct RouteMatch {
    const Route* route = nullptr;
    std::string rest;    // after a prefix route's path
    std::string allow;   // set when no route matched but the path exists
};
RouteMatch match_route(std::string_view method, std::string_view path);

// The path of a request target: the query dropped, %XX sequences decoded.
std::string request_path(std::string_view target);

}  // namespace meshval
