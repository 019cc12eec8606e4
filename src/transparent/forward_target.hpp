#pragma once
// Where a diverted request really goes: the server name decides the host, the Host header
// only the port, and the port the scheme.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "http/url.hpp"

namespace harrowbay::transparent {

struct ForwardTarget {
  std::string port;    // "443" unless Host names another
  std::string scheme;  // "http" for port 80, else "https"
  std::string url;     // absolute: scheme, server name and port, then the request's path and query
};

// The host part of a Host header, without port or brackets: the server name of a plain request.
std::string serverNameOfHost(std::string_view hostHeader);

// The Host header sent on: the server name alone, bracketed when it is an IPv6 address.
std::string hostHeaderFor(std::string_view serverName);

// Fails when the server name would not make the host of a URL as it stands (a name carrying
// "/", "@", "?" and the like would send the request elsewhere).
Result<ForwardTarget> forwardTarget(std::string_view hostHeader, std::string_view serverName,
                                    const http::Url& requestUrl);

}  // namespace harrowbay::transparent
