#include "transparent/forwarding_client.hpp"

namespace harrowbay::transparent {

ForwardingClient::ForwardingClient(std::string proxyAddr, std::string trustedCaPem,
                                   std::shared_ptr<http::UpstreamClient> upstream)
    : proxyUrl_("http://" + proxyAddr),
      trustedCaPem_(std::move(trustedCaPem)),
      upstream_(upstream ? std::move(upstream) : std::make_shared<http::CurlUpstreamClient>(true)) {}

http::UpstreamResult ForwardingClient::send(const http::UpstreamRequest& request, http::UpstreamSink& sink,
                                            bool http2) const {
  http::UpstreamSettings settings;
  if (http2 && request.url.starts_with("https://")) settings.httpVersion = http::HttpVersion::Http2OverTls;
  settings.defaultUserAgent = false;
  settings.fixedProxy = proxyUrl_;
  settings.trustedCaPem = trustedCaPem_;
  settings.timeLimit = std::chrono::seconds(60);
  return upstream_->send(request, settings, sink);
}

}  // namespace harrowbay::transparent
