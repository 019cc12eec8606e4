// Tunnel targets as CONNECT names them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/host_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  harrowbay::http::HostPort hp = harrowbay::http::netSplitHostPort(text);
  // The parts come out of the text; together they can never be longer.
  if (hp.host.size() + hp.port.size() > text.size()) std::abort();
  if (hp.err && !(hp.host.empty() && hp.port.empty())) std::abort();
  return 0;
}
