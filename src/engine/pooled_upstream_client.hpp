#pragma once
// The engine's upstream client: HTTP/1.1 spoken by us over connections each thread keeps open
// between its exchanges, keyed by scheme, host, port, upstream proxy (fixed or the environment's)
// and the CAs trusted. A time limit bounds the whole exchange, a stalled server included.
// Settings only libcurl serves (HTTP/2, the shared pool, redirects, proxies other than plain
// HTTP ones) send the exchange through libcurl instead.
#include "http/upstream_client.hpp"

namespace harrowbay::engine {

class PooledUpstreamClient final : public http::UpstreamClient {
 public:
  http::UpstreamResult send(const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
                            http::UpstreamSink& sink) override;
};

}  // namespace harrowbay::engine
