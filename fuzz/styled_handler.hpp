#pragma once
// The handler of the server targets: reads the request body, then answers in a way the bits of
// `style` pick, so one input byte steers the answer's framing paths.
#include <cstdint>

#include "http/http.hpp"

namespace harrowbay::fuzz {

inline http::Handler styledHandler(std::uint8_t style) {
  return [style](http::ResponseWriter& w, http::Request& req) {
    char buf[512];
    for (int i = 0; i < 128; ++i) {
      Result<std::size_t> got = req.body->read(buf, sizeof buf);
      if (!got.ok() || *got == 0) break;
    }
    if (style & 1) w.header().set("Content-Length", "2");
    if (style & 2) w.header().set("Connection", "close");
    w.writeHeader(style & 4 ? 204 : 200);
    w.write(req.method);
    if (style & 8) w.flush();
    if (style & 16) (void)w.clientGone();
    if (style & 32) w.trailer().set("X-Trailer", req.target);
    if (style & 64) w.end();
  };
}

}  // namespace harrowbay::fuzz
