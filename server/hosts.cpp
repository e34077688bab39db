/*
 * Builds the list of names accepted in a Host field and judges Host values against such a list.
 * host_names() gathers lower-case names from the system and the environment, each once;
 * answers_to() accepts an address literal without consulting them. shown_host() has no part in
 * that decision and only makes a value fit to print. No state is kept between calls.
 */
#include "hosts.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "server/server.h"

namespace meshval {

namespace {

// Cuts blanks at both ends only and folds ASCII letters by hand, so the locale has no say: "
// Rig-3.Lab\t" gives "rig-3.lab".
std::string trimmed_lower(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    std::string lower(text);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return lower;
}

// Nothing, or a colon and the digits of a port.
bool port_or_nothing(std::string_view rest) {
    if (rest.empty()) return true;
    // A bare ":" passes too, since all_of is true over no characters.
    return rest.front() == ':' && std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The buffer is sized for IPv6 and so holds either family. The copy supplies the terminating NUL
// inet_pton needs and a view lacks.
bool is_address(int family, std::string_view text) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(family, std::string(text).c_str(), address) == 1;
}

}  // namespace

std::vector<std::string> host_names() {
    std::vector<std::string> names;
    auto add = [&](std::string_view name) {
        std::string lower = trimmed_lower(name);
        if (!lower.empty() && std::find(names.begin(), names.end(), lower) == names.end()) names.push_back(lower);
    };
    add("localhost");
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0 && host[0] != '\0') {
        // Without a dot, find() gives npos and bare equals full, which add() then drops as a
        // duplicate.
        const std::string_view full = host, bare = full.substr(0, full.find('.'));
        add(full);
        add(bare);
        // As `hostname -f` finds it: the system's own files first, then its resolver.
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_flags = AI_CANONNAME;
        addrinfo* found = nullptr;
        // A failed lookup costs only the canonical name; the names around it are still added.
        if (::getaddrinfo(host, nullptr, &hints, &found) == 0) {
            if (found && found->ai_canonname) add(found->ai_canonname);
            ::freeaddrinfo(found);
        }
        add(std::string(bare) + ".local");
    }
    if (const char* listed = std::getenv(allowed_hosts_variable)) {
        std::string_view rest = listed;
        // "a,,b" adds "a", then an empty piece that add() drops, then "b", whose missing comma
        // empties rest and ends the loop.
        for (auto comma = rest.find(','); !rest.empty(); comma = rest.find(',')) {
            add(rest.substr(0, comma));
            rest = comma == rest.npos ? std::string_view() : rest.substr(comma + 1);
        }
    }
    return names;
}

bool answers_to(const std::vector<std::string>& names, std::string_view host) {
    if (host.starts_with('[')) {
        const auto close = host.find(']');
        // For "[::1]:8755", close is 4: ":8755" is checked as the port and "::1" as the address.
        return close != host.npos && port_or_nothing(host.substr(close + 1)) &&
               is_address(AF_INET6, host.substr(1, close - 1));
    }
    const auto colon = host.find(':');
    // An IPv6 address without brackets ends here: "::1" leaves "::1" as its port, which is not all
    // digits.
    if (colon != host.npos && !port_or_nothing(host.substr(colon))) return false;
    const std::string_view name = host.substr(0, colon);
    if (is_address(AF_INET, name)) return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& known) { return boost::beast::iequals(known, name); });
}

std::string shown_host(std::string_view host) {
    // The name alone, as it would be added to the names.
    if (const auto colon = host.find(':'); !host.starts_with('[') && colon != host.npos && port_or_nothing(host.substr(colon)))
        host = host.substr(0, colon);
    constexpr std::size_t longest = 255;
    std::string shown;
    for (char c : host.substr(0, longest)) shown += (c > ' ' && c < 0x7f) ? c : '?';
    // Measured after the port is gone but before the cut.
    if (host.size() > longest) shown += "...";
    return shown;
}

}  // namespace meshval
