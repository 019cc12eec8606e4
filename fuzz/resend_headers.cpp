// The replay's header check: whatever it lets through must reach the server as exactly the one
// field it was given. Byte 0 sets the name's length; the name and then the value follow.
#include <boost/asio/buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/header_text.hpp"
#include "http/request_parser.hpp"
#include "web/resend_request.hpp"

using namespace harrowbay;

namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Fields the client writes itself from the URL and the body; a replay never sends them as given.
bool clientOwned(std::string_view name) {
  for (std::string_view owned : {"Host", "Content-Length", "Transfer-Encoding", "Trailer"}) {
    if (http::equalFold(name, owned)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t nameLength = data[0] % (rest.size() + 1);
  std::string name(rest.substr(0, nameLength));
  std::string value(rest.substr(nameLength));

  if (web::checkHeaders({{name, value}})) return 0;
  std::string canonical = http::canonicalHeaderKey(name);
  if (clientOwned(canonical)) return 0;

  std::string head = "GET / HTTP/1.1\r\nHost: example.com\r\n" + canonical + ": " + value + "\r\n\r\n";
  http::Request req;
  http::RequestParser parser(req);
  boost::beast::error_code ec;
  std::size_t used = parser.put(boost::asio::buffer(head), ec);
  bool oneField = req.headers.fields().size() == 1 && req.headers.fields()[0].first == canonical &&
                  req.headers.fields()[0].second == trimmed(value);
  if (ec || used != head.size() || !parser.is_done() || !oneField) std::abort();
  return 0;
}
