// The browser application's files behind the router, as the console serves them: path handling
// over the embedded tree and range requests. Lines of the input: target, Range, If-Range,
// If-None-Match.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "web/fake_writer.hpp"
#include "web/router.hpp"
#include "web/static_fs.hpp"
#include "web/static_handler.hpp"

using namespace harrowbay;

namespace {

constexpr std::string_view kSecret = "outside the tree";
const web::EmbeddedFile kTree[] = {
    {"private.txt", kSecret},
    {"static/assets/app.js", "console.log(1)"},
    {"static/index.html", "<!doctype html><title>app</title>"},
    {"static/sub/index.html", "sub page"},
    {"staticx/secret.txt", kSecret},
};

std::string_view nextLine(std::string_view& text) {
  std::size_t nl = text.find('\n');
  std::string_view line = text.substr(0, nl);
  text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const web::StaticFS fs = *web::StaticFS::sub(kTree, "static");
  static const web::Router mux = [] {
    web::Router m;
    m.handle("/", web::staticHandler(fs));
    return m;
  }();

  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = fs.open(text); e && e->data == kSecret) std::abort();

  std::string_view target = nextLine(text);
  auto url = http::parseUrl(target);
  if (!url) return 0;
  http::Request req;
  req.method = "GET";
  req.target = std::string(target);
  req.url = *url;
  req.host = "localhost";
  req.body = http::bodyFromString({});
  for (const char* name : {"Range", "If-Range", "If-None-Match"}) {
    if (text.empty()) break;
    req.headers.add(name, std::string(nextLine(text)));
  }
  web::testing::FakeWriter w;
  mux.serve(w, req);
  if (w.body().find(kSecret) != std::string::npos) std::abort();
  return 0;
}
