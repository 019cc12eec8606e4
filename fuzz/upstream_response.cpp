// HTTP/1.x answers as the upstream clients read them: heads (interim ones included), then the
// body to its end and the trailers. Byte 0 sets how many bytes each read hands out; byte 1 says
// whether the answer may carry a body (it answers a HEAD or CONNECT when odd).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "http/memory_conn.hpp"
#include "http/response_reader.hpp"

using namespace harrowbay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t chunk = 1 + data[0] % 32;
  const bool noBody = data[1] & 1;
  http::MemoryConn conn(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), chunk,
                        std::make_shared<http::MemoryConnState>());
  http::ResponseReader reader(conn);
  for (int heads = 0; heads < 16; ++heads) {
    if (reader.readHead(noBody)) return 0;
    (void)reader.statusLine();
    if (reader.status() / 100 != 1 || reader.status() == 101) break;
  }
  for (Result<std::string_view> piece = reader.readBody(); piece.ok() && !piece->empty(); piece = reader.readBody()) {
  }
  (void)reader.trailers();
  (void)reader.reusable();
  return 0;
}
