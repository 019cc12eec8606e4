#include "transparent/forwarding_client.hpp"

namespace harrowbay::transparent {

ForwardingClient::ForwardingClient(std::string proxyAddr, std::string trustedCaPem)
    : proxyUrl_("http://" + proxyAddr), trustedCaPem_(std::move(trustedCaPem)) {}

proxy::UpstreamResult ForwardingClient::send(const proxy::UpstreamRequest& request, proxy::UpstreamSink& sink) const {
  proxy::UpstreamSettings settings;
  settings.defaultUserAgent = false;
  settings.fixedProxy = proxyUrl_;
  settings.trustedCaPem = trustedCaPem_;
  settings.timeLimit = std::chrono::seconds(60);
  proxy::UpstreamSession ownConnection;  // closed with the exchange
  return proxy::sendUpstream(request, settings, sink, ownConnection);
}

}  // namespace harrowbay::transparent
