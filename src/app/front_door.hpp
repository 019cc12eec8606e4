#pragma once
// The one handler of the main port: proxy traffic to the forward proxy, the browser's own
// requests to the console.
#include <string_view>

#include "http/http.hpp"

namespace harrowbay::app {

class FrontDoor {
 public:
  FrontDoor(http::Handler proxy, http::Handler console);

  // CONNECT and absolute-URL requests go to the proxy. A path-only request whose Host is
  // empty or, its port aside, exactly "localhost", "127.0.0.1" or "[::1]" goes to the console,
  // but only from a loopback peer (others get 403); any other path-only request was diverted
  // to us and is turned into an absolute "http" request for its Host before it goes to the
  // proxy, whose own-port guard stops it when that Host leads back here.
  void operator()(http::ResponseWriter& w, http::Request& req) const;

 private:
  http::Handler p_;
  http::Handler webHandler_;
};

// True when a "host:port" peer address ("127.0.0.1:5", "[::1]:5") is on a loopback network,
// IPv4-mapped IPv6 included.
bool isLoopbackPeer(std::string_view remoteAddr);

}  // namespace harrowbay::app
