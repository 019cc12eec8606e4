#include "web/server.hpp"

#include <cstdlib>

#include "net/logger.hpp"
#include "web/static_handler.hpp"

namespace harrowbay::web {

net::Handler Server::Handler() const {
  auto router = mux;
  return [router](net::ResponseWriter& w, net::Request& req) { router->serve(w, req); };
}

std::shared_ptr<Server> NewServer(std::shared_ptr<storage::RequestStore> store, std::span<const EmbeddedFile> files) {
  auto mux = std::make_shared<Router>();
  auto api = NewAPI(std::move(store));
  api->RegisterRoutes(*mux);
  Error err;
  auto root = StaticFS::sub(files, "static", err);
  if (!root) {
    net::logf("failed to get static sub filesystem: {}", err.text());
    std::exit(1);
  }
  mux->handle("/", staticHandler(std::move(*root)));
  return std::make_shared<Server>(std::move(api), std::move(mux));
}

}  // namespace harrowbay::web
