// The names the service answers to. A page of another site can have its own
// name resolve to this machine (DNS rebinding) and then be same-origin with
// the service in a tester's browser; its requests still carry that name in
// their Host, so a request is served only when its Host is an IP address
// literal or one of the service's names, case-blind, whatever the port.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace meshval {

// The setting that adds names to host_names() (server.h): comma-separated,
// read once at start.
inline constexpr char allowed_hosts_variable[] = "MESHVAL_ALLOWED_HOSTS";

// Whether a Host field's value is an IP address literal (IPv6 in brackets)
// or one of `names`, with or without a port.
bool answers_to(const std::vector<std::string>& names, std::string_view host);

// A Host field's value as a refusal may show it: its name without the port,
// in printable ASCII alone, cut to the length of a DNS name.
std::string shown_host(std::string_view host);

}  // namespace meshval
