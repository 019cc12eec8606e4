#include "web/replies.hpp"

#include <string>

namespace harrowbay::web {

void httpError(http::ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  h.del("Content-Length");
  h.set("Content-Type", "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(body);
}

namespace {

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

void permanentRedirect(http::ResponseWriter& w, const http::Request& req, std::string_view location) {
  auto& h = w.header();
  h.set("Location", std::string(location));
  bool hadType = h.has("Content-Type");
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  if (!hadType && getOrHead) h.set("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  if (!hadType && req.method == "GET") {
    w.write("<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
  }
}

}  // namespace harrowbay::web
