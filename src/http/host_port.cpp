#include "http/host_port.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>

namespace harrowbay::http {

namespace {

bool labelByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool isDnsName(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view label;
  for (std::string_view rest = name; !rest.empty();) {
    const std::size_t dot = rest.find('.');
    label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!labelByte(c)) return false;
    }
    rest.remove_prefix(dot == std::string_view::npos ? rest.size() : dot + 1);
    if (dot != std::string_view::npos && rest.empty()) return false;  // "a..": an empty last label
  }
  // A name whose last label is a number reads as an IPv4 address in some other spelling.
  return label.find_first_not_of("0123456789") != std::string_view::npos;
}

}  // namespace

HostPort netSplitHostPort(std::string_view hostport) {
  const std::size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return {std::string(hostport), {}, {}};
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos || colon < close) {
      return {{}, {}, Error("invalid hostport: " + std::string(hostport))};
    }
    // Anything between ']' and the last ':' is ignored.
    return {std::string(hostport.substr(1, close - 1)), std::string(hostport.substr(colon + 1)), {}};
  }
  return {std::string(hostport.substr(0, colon)), std::string(hostport.substr(colon + 1)), {}};
}

bool validCertificateHost(std::string_view host) {
  return boost::urls::parse_ipv4_address(host).has_value() || boost::urls::parse_ipv6_address(host).has_value() ||
         isDnsName(host);
}

bool validTunnelHost(std::string_view target) {
  const HostPort split = netSplitHostPort(target);
  if (split.err) return false;
  if (target.starts_with('[')) {
    // "[" host "]" ":" port, with nothing between the bracket and the colon.
    return target[split.host.size() + 2] == ':' && boost::urls::parse_ipv6_address(split.host).has_value();
  }
  // Unbracketed, a colon in the host would blur where the port begins.
  return split.host.find(':') == std::string::npos && validCertificateHost(split.host);
}

}  // namespace harrowbay::http
