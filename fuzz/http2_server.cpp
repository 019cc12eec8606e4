// HTTP/2 frames as the server reads them: the real connection loop and stream handlers over an
// in-memory connection, after the client preface (handed over as already read). Byte 0 sets how
// many bytes each read hands out; byte 1 picks how the handler answers.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http2_server.hpp"
#include "http/memory_conn.hpp"
#include "styled_handler.hpp"

using namespace harrowbay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] * 64;
  const std::uint8_t style = data[1];
  auto state = std::make_shared<http::MemoryConnState>();
  auto conn =
      std::make_unique<http::MemoryConn>(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), chunk, state);
  http::Http2ServerLimits limits;
  limits.concurrentStreams = 8;
  limits.headerListBytes = 4096;
  http::serveHttp2(std::move(conn), std::string(http::kHttp2Preface), fuzz::styledHandler(style), limits);
  return 0;
}
