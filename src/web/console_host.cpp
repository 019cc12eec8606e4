#include "web/console_host.hpp"

#include <algorithm>
#include <cctype>

#include "base/ascii.hpp"

namespace harrowbay::web {

bool isConsoleHost(std::string_view host) {
  std::string_view name = host;
  // In "[::1]:8080" the port follows the last colon after the closing bracket.
  auto colon = host.rfind(':');
  auto bracket = host.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    std::string_view port = host.substr(colon + 1);
    if (port.empty() || !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) {
      return false;
    }
    name = host.substr(0, colon);
  }
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

bool fromConsoleOrigin(const http::Request& req) {
  if (!req.headers.has("Origin")) return true;
  return isConsoleHost(req.host) && toLowerAscii(req.headers.get("Origin")) == "http://" + toLowerAscii(req.host);
}

}  // namespace harrowbay::web
