#pragma once
// The engine's upstream client: HTTP/1.1 spoken by us over connections each thread keeps open
// between its exchanges, keyed by scheme, host, port and upstream proxy. Settings only libcurl
// serves (a fixed proxy, a CA of the caller's, a time limit, HTTP/2, redirects, proxies other
// than plain HTTP ones) send the exchange through libcurl instead.
#include "http/upstream_client.hpp"

namespace harrowbay::engine {

class PooledUpstreamClient final : public http::UpstreamClient {
 public:
  http::UpstreamResult send(const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
                            http::UpstreamSink& sink) override;
};

}  // namespace harrowbay::engine
