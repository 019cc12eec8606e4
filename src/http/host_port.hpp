#pragma once
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace harrowbay::http {

struct HostPort {
  std::string host;
  std::string port;  // not checked to be a number; "" when the text names none
  Error err;         // "invalid hostport: <text>"; host and port are then empty
};

// Splits a tunnel target at its last ':'; "[v6]:port" loses its brackets. A bracketed host
// without a port after the ']' is an error.
HostPort netSplitHostPort(std::string_view hostport);

// Whether a host is one a certificate may name: a DNS name (labels of letters, digits, '-' and
// '_', at most 63 bytes each and 253 in all, a final dot allowed), a dotted IPv4 address, or an
// IPv6 address (without brackets).
bool validCertificateHost(std::string_view host);

// Whether the host of a CONNECT target is one a certificate may name; an IPv6 address comes
// in brackets there.
bool validTunnelHost(std::string_view target);

}  // namespace harrowbay::http
