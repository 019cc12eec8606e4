#include "transparent/forward_target.hpp"

#include "http/host_port.hpp"

namespace harrowbay::transparent {

namespace {

// The port named by Host, or "443". A Host that does not split cleanly into host and port
// (an unbracketed IPv6 address, a lone "[") names none.
std::string portOf(std::string_view hostHeader) {
  if (hostHeader.find(':') == std::string_view::npos) return "443";
  http::HostPort split = http::netSplitHostPort(hostHeader);
  if (split.err || split.port.empty()) return "443";
  if (!hostHeader.starts_with('[') && split.host.find(':') != std::string::npos) return "443";
  return split.port;
}

std::string bracketed(std::string_view host) {
  if (host.find(':') == std::string_view::npos) return std::string(host);
  return "[" + std::string(host) + "]";
}

}  // namespace

std::string serverNameOfHost(std::string_view hostHeader) {
  http::HostPort split = http::netSplitHostPort(hostHeader);
  if (!split.err && (hostHeader.starts_with('[') || split.host.find(':') == std::string::npos)) return split.host;
  if (hostHeader.size() > 2 && hostHeader.starts_with('[') && hostHeader.ends_with(']')) {
    return std::string(hostHeader.substr(1, hostHeader.size() - 2));
  }
  return std::string(hostHeader);
}

std::string hostHeaderFor(std::string_view serverName) { return bracketed(serverName); }

Result<ForwardTarget> forwardTarget(std::string_view hostHeader, std::string_view serverName,
                                    const http::Url& requestUrl) {
  ForwardTarget t;
  t.port = portOf(hostHeader);
  t.scheme = t.port == "80" ? "http" : "https";

  const std::string host = bracketed(serverName) + ":" + t.port;

  http::Url out = requestUrl;
  out.scheme = t.scheme;
  out.host = host;
  t.url = out.str();

  std::optional<http::Url> check = http::parseUrl(t.url);
  if (!check || check->host != host) return Error("parse \"" + t.url + "\": invalid host or port");
  return t;
}

}  // namespace harrowbay::transparent
