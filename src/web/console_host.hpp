#pragma once
// Who may talk to the console. A page whose own name resolves to 127.0.0.1 sends its name in
// Host, so only the exact loopback names count; a prefix is not a name.
#include <string_view>

#include "http/http.hpp"

namespace harrowbay::web {

// True when a Host value, its port aside, is exactly "localhost", "127.0.0.1" or "[::1]".
bool isConsoleHost(std::string_view host);

// A browser's call that changes state must come from the console's own page. Calls without an
// Origin (scripts, curl) are fine.
bool fromConsoleOrigin(const http::Request& req);

}  // namespace harrowbay::web
