#pragma once
// The client that sends every diverted request on through the forward proxy: plain requests
// in absolute form, "https" ones through a CONNECT tunnel. Connections to the forward proxy, and
// the tunnels through it, are kept for later exchanges; bodies pass through untouched in both
// directions, redirects come back as they are, and one exchange may take 60 seconds in all.
// Safe for use from many threads at once.
#include <memory>
#include <string>

#include "http/upstream_client.hpp"

namespace harrowbay::transparent {

class ForwardingClient {
 public:
  // The forward proxy's tunnels present certificates of our own CA, so that CA alone is trusted
  // inside them.
  ForwardingClient(std::string proxyAddr, std::string trustedCaPem);

  // Headers go as given, Host included. A request that came over HTTP/2 asks for it again where
  // TLS lets the two ends agree on it, and shares a connection with the others that do.
  http::UpstreamResult send(const http::UpstreamRequest& request, http::UpstreamSink& sink, bool http2 = false) const;

 private:
  const std::string proxyUrl_;
  const std::string trustedCaPem_;
  const std::shared_ptr<http::UpstreamClient> http1_;
  const std::shared_ptr<http::UpstreamClient> http2_;  // falls back on http1_
};

}  // namespace harrowbay::transparent
