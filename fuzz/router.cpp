// The console router and path cleaning. The first line is the method, the rest the target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/fake_writer.hpp"
#include "web/router.hpp"

using namespace harrowbay;

namespace {

const web::Router& consoleRoutes() {
  static const web::Router mux = [] {
    web::Router m;
    for (std::string pattern :
         {"/api/requests", "/api/requests/", "GET /api/requests/{id}/thumbnail", "GET /api/requests/{id}/raw",
          "/api/config", "/api/resend", "/api/export/har", "/events", "/"}) {
      m.handle(pattern,
               [pattern](http::ResponseWriter& w, http::Request& req) { w.write(pattern + req.pathValue("id")); });
    }
    return m;
  }();
  return mux;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string clean = web::cleanPath(text);
  if (clean.empty() || clean[0] != '/' || web::cleanPath(clean) != clean) std::abort();

  std::size_t nl = text.find('\n');
  if (nl == std::string_view::npos) return 0;
  auto url = http::parseUrl(text.substr(nl + 1));
  if (!url) return 0;
  http::Request req;
  req.method = std::string(text.substr(0, nl));
  req.target = std::string(text.substr(nl + 1));
  req.url = *url;
  req.host = "localhost";
  req.body = http::bodyFromString({});
  web::testing::FakeWriter w;
  consoleRoutes().serve(w, req);
  if (w.status() == 0 && w.body().empty()) std::abort();  // every request gets an answer
  return 0;
}
