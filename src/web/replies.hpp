#pragma once
// The console's two non-JSON answers: the plain-text error and the permanent redirect.
#include <string_view>

#include "http/http.hpp"

namespace harrowbay::web {

// Status, text/plain body of `message` and a line feed; drops any Content-Length set earlier.
void httpError(http::ResponseWriter& w, std::string_view message, int status);

// 301 to `location` (an absolute path, already escaped), with the short HTML note browsers
// show for GET.
void permanentRedirect(http::ResponseWriter& w, const http::Request& req, std::string_view location);

}  // namespace harrowbay::web
