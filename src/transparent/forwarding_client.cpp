#include "transparent/forwarding_client.hpp"

#include "engine/http2_upstream_client.hpp"
#include "engine/pooled_upstream_client.hpp"

namespace harrowbay::transparent {

ForwardingClient::ForwardingClient(std::string proxyAddr, std::string trustedCaPem)
    : proxyUrl_("http://" + proxyAddr),
      trustedCaPem_(std::move(trustedCaPem)),
      http1_(std::make_shared<engine::PooledUpstreamClient>()),
      http2_(std::make_shared<engine::Http2UpstreamClient>(http1_)) {}

http::UpstreamResult ForwardingClient::send(const http::UpstreamRequest& request, http::UpstreamSink& sink,
                                            bool http2) const {
  http::UpstreamSettings settings;
  const bool overHttp2 = http2 && request.url.starts_with("https://");
  if (overHttp2) settings.httpVersion = http::HttpVersion::Http2OverTls;
  settings.defaultUserAgent = false;
  settings.fixedProxy = proxyUrl_;
  settings.trustedCaPem = trustedCaPem_;
  settings.timeLimit = std::chrono::seconds(60);
  return (overHttp2 ? http2_ : http1_)->send(request, settings, sink);
}

}  // namespace harrowbay::transparent
