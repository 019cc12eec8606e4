// Content-type sniffing of response bodies.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/sniff.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string type = harrowbay::media::sniffContentType(std::string_view(reinterpret_cast<const char*>(data), size));
  if (type.empty()) std::abort();
  return 0;
}
