// The text sources of the TCP port table: netstat output and /proc/net/tcp(6).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/tcp_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)harrowbay::platform::parseNetstat(text);
  (void)harrowbay::platform::parseProcNetTcp(text);
  return 0;
}
