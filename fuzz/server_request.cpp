// HTTP/1.x requests as the server reads them: the real connection loop over an in-memory
// connection. Byte 0 sets how many bytes each read hands out; the handler reads the body and
// answers in a way byte 1 picks.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/http.hpp"
#include "http/memory_conn.hpp"
#include "styled_handler.hpp"

using namespace harrowbay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  const std::uint8_t style = data[1];
  auto state = std::make_shared<http::MemoryConnState>();
  http::ServerStream stream(
      std::make_unique<http::MemoryConn>(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), chunk, state));
  http::serveStream(stream, fuzz::styledHandler(style));
  return 0;
}
