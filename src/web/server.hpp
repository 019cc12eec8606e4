#pragma once
// The console server: the API's routes and the browser application behind one router.
#include <memory>
#include <span>

#include "http/http.hpp"
#include "storage/request_store.hpp"
#include "web/api.hpp"
#include "web/embedded_files.hpp"
#include "web/router.hpp"

namespace harrowbay::web {

class Server {
 public:
  Server(std::shared_ptr<API> consoleApi, std::shared_ptr<Router> router)
      : api(std::move(consoleApi)), mux(std::move(router)) {}

  // The router, for the front door. It keeps the server's parts alive.
  http::Handler Handler() const;

  std::shared_ptr<API> api;

 private:
  std::shared_ptr<Router> mux;
};

// Sets what every console answer carries, refusals included: the page's policy, no framing,
// no sniffing. Handlers that pass captured bytes through tighten the policy afterwards.
void guardConsoleAnswer(http::Headers& headers);

// Serves the folder "static" of `files` as the application. A build without that folder is
// broken: the process ends with "failed to get static sub filesystem: ...".
std::shared_ptr<Server> NewServer(std::shared_ptr<storage::RequestStore> store,
                                  std::span<const EmbeddedFile> files = embeddedFiles());

}  // namespace harrowbay::web
