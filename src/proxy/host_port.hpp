#pragma once
#include <string>
#include <string_view>

#include "net/error.hpp"

namespace harrowbay::proxy {

struct HostPort {
  std::string host;
  std::string port;  // not checked to be a number; "" when the text names none
  Error err;         // "invalid hostport: <text>"; host and port are then empty
};

// Splits a tunnel target at its last ':'; "[v6]:port" loses its brackets. A bracketed host
// without a port after the ']' is an error.
HostPort netSplitHostPort(std::string_view hostport);

}  // namespace harrowbay::proxy
