// The replay call's JSON body.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "web/resend_request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  harrowbay::web::resendRequest out;
  harrowbay::Error err;
  (void)harrowbay::web::decodeResendRequest(std::string_view(reinterpret_cast<const char*>(data), size), out, err);
  return 0;
}
