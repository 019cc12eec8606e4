#include "transparent/forwarding_client.hpp"

namespace harrowbay::transparent {

ForwardingClient::ForwardingClient(std::string proxyAddr, std::string trustedCaPem,
                                   std::shared_ptr<proxy::UpstreamClient> upstream)
    : proxyUrl_("http://" + proxyAddr),
      trustedCaPem_(std::move(trustedCaPem)),
      upstream_(upstream ? std::move(upstream) : std::make_shared<proxy::CurlUpstreamClient>(true)) {}

proxy::UpstreamResult ForwardingClient::send(const proxy::UpstreamRequest& request, proxy::UpstreamSink& sink,
                                             bool http2) const {
  proxy::UpstreamSettings settings;
  if (http2 && request.url.starts_with("https://")) settings.httpVersion = proxy::HttpVersion::Http2OverTls;
  settings.defaultUserAgent = false;
  settings.fixedProxy = proxyUrl_;
  settings.trustedCaPem = trustedCaPem_;
  settings.timeLimit = std::chrono::seconds(60);
  return upstream_->send(request, settings, sink);
}

}  // namespace harrowbay::transparent
