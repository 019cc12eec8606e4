#pragma once
// Upstream proxy selection from the standard environment variables, shared by every
// outgoing client (forwarding, replay, raw refetch).
#include <string>
#include <string_view>

namespace harrowbay::http {

// True for "localhost", 127.0.0.0/8 and ::1 (with or without brackets).
bool isLoopbackHost(std::string_view host);

// The proxy URL to use for scheme://host:port, or "" to go direct. HTTP_PROXY / HTTPS_PROXY
// and their lower-case forms choose the proxy (upper case first); NO_PROXY / no_proxy lists
// exceptions ("*", host names, ".domain", IP addresses, CIDR ranges, each with an optional
// ":port"). Loopback targets are never proxied.
std::string proxyFromEnvironment(std::string_view scheme, std::string_view host, std::string_view port);

}  // namespace harrowbay::http
