#pragma once
// The replay call's JSON body: keys matched without regard to letter case, an exact match
// first; unknown keys ignored; anything after the first JSON value ignored.
#include <string>
#include <string_view>
#include <vector>

#include "net/error.hpp"

namespace harrowbay::web {

struct resendRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order given
  std::string body;
};

// false with err set to the decoder's text when `text` is no such object.
bool decodeResendRequest(std::string_view text, resendRequest& out, Error& err);

}  // namespace harrowbay::web
