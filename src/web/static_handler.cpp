#include "web/static_handler.hpp"

#include <memory>

#include "web/replies.hpp"
#include "web/serve_content.hpp"

namespace harrowbay::web {

namespace {

std::string withQuery(std::string path, const http::Request& req) {
  if (!req.url.rawQuery.empty()) path += "?" + req.url.rawQuery;
  return path;
}

void serveStatic(const StaticFS& fs, http::ResponseWriter& w, const http::Request& req) {
  const std::string& path = req.url.path;
  // An empty path (only a handler called without the router sees one) names the root too.
  std::string_view name = path.size() <= 1 ? std::string_view("index.html") : std::string_view(path).substr(1);
  if (auto entry = fs.open(name)) {
    if (path.ends_with("/index.html")) {
      permanentRedirect(w, req, withQuery(path.substr(0, path.size() - 10), req));
    } else if (entry->isDir) {
      // An open folder name never ends in "/", so the folder always moves to its "/" form.
      permanentRedirect(w, req, withQuery(path + "/", req));
    } else {
      serveContent(w, req, name, entry->data);
    }
    return;
  }
  auto index = fs.open("index.html");
  if (!index || index->isDir) {
    httpError(w, "404 page not found", 404);
    return;
  }
  serveContent(w, req, "index.html", index->data);
}

}  // namespace

http::Handler staticHandler(StaticFS fs) {
  auto shared = std::make_shared<const StaticFS>(std::move(fs));
  return [shared](http::ResponseWriter& w, http::Request& req) { serveStatic(*shared, w, req); };
}

}  // namespace harrowbay::web
