#pragma once
// The client that sends every diverted request on through the forward proxy: plain requests
// in absolute form, "https" ones through a CONNECT tunnel. Each request gets a connection of
// its own; bodies pass through untouched in both directions, redirects come back as they are,
// and one exchange may take 60 seconds in all. Safe for use from many threads at once.
#include <memory>
#include <string>

#include "http/upstream_client.hpp"

namespace harrowbay::transparent {

class ForwardingClient {
 public:
  // The forward proxy's tunnels present certificates of our own CA, so that CA alone is trusted
  // inside them. Exchanges go through `upstream`: by default libcurl, the one client that trusts
  // a CA of the caller's and bounds a whole exchange in time.
  ForwardingClient(std::string proxyAddr, std::string trustedCaPem,
                   std::shared_ptr<http::UpstreamClient> upstream = nullptr);

  // Headers go as given, Host included. A request that came over HTTP/2 asks for it again where
  // TLS lets the two ends agree on it.
  http::UpstreamResult send(const http::UpstreamRequest& request, http::UpstreamSink& sink, bool http2 = false) const;

 private:
  const std::string proxyUrl_;
  const std::string trustedCaPem_;
  const std::shared_ptr<http::UpstreamClient> upstream_;
};

}  // namespace harrowbay::transparent
