#pragma once
// The replay call's JSON body: keys matched without regard to letter case, an exact match
// first; unknown keys ignored; anything after the first JSON value ignored.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace harrowbay::web {

struct resendRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order given
  std::string body;
};

// The decoder's text as the error when `text` is no such object.
Result<resendRequest> decodeResendRequest(std::string_view text);

// A method or header name: one or more token characters.
bool isToken(std::string_view s);

// An error naming the first offender when a header would reach the server as more than its one
// field: a name that is no token (a colon, a blank, CR or LF in it), or a value holding a control
// character other than a tab (CR and LF above all).
Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace harrowbay::web
