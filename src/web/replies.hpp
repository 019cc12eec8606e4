#pragma once
// The console's two non-JSON answers: the plain-text error and the permanent redirect.
#include <string_view>

#include "http/http.hpp"

namespace harrowbay::web {

// Status, text/plain body of `message` and a line feed; drops any Content-Length set earlier.
void httpError(net::ResponseWriter& w, std::string_view message, int status);

// 301 to `location` (an absolute path, already escaped), with the short HTML note browsers
// show for GET.
void permanentRedirect(net::ResponseWriter& w, const net::Request& req, std::string_view location);

}  // namespace harrowbay::web
