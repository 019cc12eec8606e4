#include "proxy/host_port.hpp"

namespace harrowbay::proxy {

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

}  // namespace harrowbay::proxy
