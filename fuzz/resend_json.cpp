// The replay call's JSON body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/resend_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static_cast<void>(harrowbay::web::decodeResendRequest(std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
