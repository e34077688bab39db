#include "routes.h"

#include <array>

#include "web/page.h"

namespace meshval {

namespace {

// The JSON handlers that build their envelope as a value, as all but load-results do.
template <nlohmann::json (*handler)(const Call&, const nlohmann::json&)>
Envelope envelope_of(const Call& call, const nlohmann::json& body) {
    return {handler(call, body), {}};
}

// ... those that neither change nor read the history ...
template <nlohmann::json (*handler)(const Workspace&, const nlohmann::json&, const LockWait&)>
Envelope envelope_of(const Call& call, const nlohmann::json& body) {
    return {handler(call.workspace, body, call.wait), {}};
}

// ... and those that open no session a client names.
template <nlohmann::json (*handler)(const Workspace&, const nlohmann::json&)>
Envelope envelope_of(const Call& call, const nlohmann::json& body) {
    return {handler(call.workspace, body), {}};
}

Envelope load_results_of(const Call& call, const nlohmann::json& body) {
    return load_results(call.workspace, body, call.wait);
}

constexpr SessionWork reads = SessionWork::reads, writes = SessionWork::writes;

const std::array<Route, 17> routes{{
    {"GET", "/", false, index_html},
    {"GET", "/api/test-structure", false, get_test_structure},
    {"POST", "/api/create-session", false, envelope_of<create_session>, true},
    {"POST", "/api/save-test", false, envelope_of<save_test>, true, writes},
    {"POST", "/api/upload-db", false, upload_db, true},
    {"POST", "/api/load-results", false, load_results_of, false, reads},
    {"POST", "/api/export-report", false, envelope_of<export_report>, true, reads},
    {"POST", "/api/export-junit", false, envelope_of<export_junit>, true, reads},
    {"POST", "/api/import-results", false, import_results, true, writes},
    {"GET", "/api/download-report/", true, download_report},
    {"POST", "/api/save-db", false, envelope_of<save_db>, true, reads},
    {"GET", "/api/sessions", false, envelope_of<list_sessions>},
    // A read of the history settles what a crash left pending under the
    // session's write lock, so it meets the queue as load-results does. The
    // sign-offs compare the session with its history, so they are read with
    // no save of the service's halfway through, in the queue.
    {"POST", "/api/history", false, envelope_of<history>, false, reads},
    {"POST", "/api/sign-off", false, envelope_of<sign_off>, true, writes},
    {"POST", "/api/sign-offs", false, sign_offs, false, writes},
    {"GET", "/api/history-check", false, envelope_of<history_check>},
    {"POST", "/api/set-aside", false, envelope_of<set_aside>, true},
}};

bool matches(const Route& route, std::string_view path) {
    if (route.prefix) return path.size() > route.path.size() && path.starts_with(route.path);
    return path == route.path;
}

bool takes(const Route& route, std::string_view method) {
    return route.method == method || (route.method == "GET" && method == "HEAD");
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

RouteMatch match_route(std::string_view method, std::string_view path) {
    RouteMatch match;
    for (const auto& route : routes) {
        if (!matches(route, path)) continue;
        if (takes(route, method)) {
            match.route = &route;
            if (route.prefix) match.rest = path.substr(route.path.size());
            match.allow.clear();
            return match;
        }
        if (!match.allow.empty()) match.allow += ", ";
        match.allow += route.method;
        if (route.method == "GET") match.allow += ", HEAD";
    }
    return match;
}

std::string request_path(std::string_view target) {
    target = target.substr(0, target.find('?'));
    std::string path;
    path.reserve(target.size());
    for (std::size_t i = 0; i < target.size(); ++i) {
        int high, low;
        if (target[i] == '%' && i + 2 < target.size() && (high = hex_value(target[i + 1])) >= 0 &&
            (low = hex_value(target[i + 2])) >= 0) {
            path += char(high * 16 + low);
            i += 2;
        } else {
            path += target[i];
        }
    }
    return path;
}

}  // namespace meshval
