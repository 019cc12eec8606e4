// HTTP/2 frames as the server reads them: the real connection loop and stream handlers over an
// in-memory connection, after the client preface (handed over as already read). Byte 0 sets how
// many bytes each read hands out; the handler reads the body and answers in a way byte 1 picks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http2_server.hpp"
#include "http/memory_conn.hpp"

using namespace harrowbay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] * 64;
  const std::uint8_t style = data[1];
  auto state = std::make_shared<net::MemoryConnState>();
  auto conn =
      std::make_unique<net::MemoryConn>(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), chunk, state);
  net::Http2ServerLimits limits;
  limits.concurrentStreams = 8;
  limits.headerListBytes = 4096;
  net::serveHttp2(
      std::move(conn), std::string(net::kHttp2Preface),
      [style](net::ResponseWriter& w, net::Request& req) {
        char buf[512];
        Error err;
        for (int i = 0; i < 128 && req.body->read(buf, sizeof buf, err) > 0; ++i) {
        }
        if (style & 1) w.header().set("Content-Length", "2");
        if (style & 2) w.header().set("Connection", "close");
        w.writeHeader(style & 4 ? 204 : 200);
        w.write(req.url.str());
        if (style & 8) w.flush();
        if (style & 16) (void)w.clientGone();
        if (style & 32) w.trailer().set("X-Trailer", req.target);
        if (style & 64) w.end();
      },
      limits);
  return 0;
}
