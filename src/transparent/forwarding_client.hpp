#pragma once
// The client that sends every diverted request on through the forward proxy: plain requests
// in absolute form, "https" ones through a CONNECT tunnel. Each request gets a connection of
// its own; bodies pass through untouched in both directions, redirects come back as they are,
// and one exchange may take 60 seconds in all. Safe for use from many threads at once.
#include <cstdint>
#include <optional>
#include <string>

#include "net/error.hpp"
#include "net/http.hpp"
#include "proxy/upstream_client.hpp"

namespace harrowbay::transparent {

struct ForwardedRequest {
  std::string method;
  std::string url;                          // absolute, "http" or "https"
  const net::Headers* headers = nullptr;    // sent in order, Host included; framing fields are ours
  net::BodyReader* body = nullptr;          // nullptr: no body
  std::optional<std::uint64_t> contentLength;  // of body; none sends it chunked
};

struct ForwardResult {
  bool headSeen = false;  // the sink got onHead: an error after it broke the body off
  bool sinkRefused = false;  // the sink stopped the exchange
  Error error;
};

class ForwardingClient {
 public:
  // The forward proxy's tunnels present certificates of our own CA, so that CA alone is trusted
  // inside them.
  ForwardingClient(std::string proxyAddr, std::string trustedCaPem);

  ForwardResult send(const ForwardedRequest& request, proxy::UpstreamSink& sink) const;

 private:
  const std::string proxyUrl_;
  const std::string trustedCaPem_;
};

}  // namespace harrowbay::transparent
