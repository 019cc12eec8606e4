#pragma once
// Serves the browser application from the built-in tree. Paths that name no file get the
// application page with 200, so the application's own routes survive a reload.
#include "http/http.hpp"
#include "web/static_fs.hpp"

namespace harrowbay::web {

http::Handler staticHandler(StaticFS fs);

}  // namespace harrowbay::web
