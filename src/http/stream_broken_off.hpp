#pragma once
// What an HTTP/2 stream's handler throws when its answer broke off after the head went out:
// the server resets a stream whose handler throws, and only a reset tells the client that the
// body is cut, where ending the stream would pass it off as whole.
#include <stdexcept>

namespace harrowbay::net {

struct StreamBrokenOff : std::runtime_error {
  StreamBrokenOff() : std::runtime_error("the answer broke off") {}
};

}  // namespace harrowbay::net
