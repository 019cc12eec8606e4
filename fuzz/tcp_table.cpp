// Rows of the binary TCP table. Bytes 0-1 are the port looked up; the rest is the table.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/tcp_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t port = std::uint16_t(data[0] << 8 | data[1]);
  (void)harrowbay::platform::portOwnerInTcpTable(std::span<const std::uint8_t>(data + 2, size - 2), port);
  return 0;
}
