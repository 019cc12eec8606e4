#include "web/server.hpp"

#include <cstdlib>

#include "base/logger.hpp"
#include "web/static_handler.hpp"

namespace harrowbay::web {

namespace {

// The console page runs only its own scripts and styles and may not be framed: a page on
// another origin could otherwise dress it up and have one click send a replay. Blob and data
// images are what the page itself makes.
constexpr char kConsolePolicy[] =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
    "connect-src 'self'; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

void guardConsoleAnswer(http::Headers& headers) {
  headers.set("Content-Security-Policy", kConsolePolicy);
  headers.set("X-Frame-Options", "DENY");
  headers.set("X-Content-Type-Options", "nosniff");
}

http::Handler Server::Handler() const {
  auto router = mux;
  return [router](http::ResponseWriter& w, http::Request& req) {
    guardConsoleAnswer(w.header());
    router->serve(w, req);
  };
}

std::shared_ptr<Server> NewServer(std::shared_ptr<storage::RequestStore> store, std::span<const EmbeddedFile> files) {
  auto mux = std::make_shared<Router>();
  auto api = NewAPI(std::move(store));
  api->RegisterRoutes(*mux);
  auto root = StaticFS::sub(files, "static");
  if (!root.ok()) {
    logf("failed to get static sub filesystem: {}", root.error().text());
    std::exit(1);
  }
  mux->handle("/", staticHandler(*std::move(root)));
  return std::make_shared<Server>(std::move(api), std::move(mux));
}

}  // namespace harrowbay::web
