#pragma once
// The engine's HTTP/2 upstream client: connections kept per origin (scheme, host, port, upstream
// proxy, CAs trusted), each run by a thread of its own, carrying many exchanges at once up to the
// server's limit of streams. A request body goes up while its answer comes down; past its time
// limit an exchange's stream is cancelled while the connection serves the others. A server that
// does not take HTTP/2 (no "h2" by ALPN, or a refused prior-knowledge preface) gets the exchange
// in HTTP/1.1 through another client and is remembered; settings only libcurl serves go there.
#include <chrono>
#include <memory>

#include "http/upstream_client.hpp"

namespace harrowbay::engine {

class Http2UpstreamClient final : public http::UpstreamClient {
 public:
  struct Options {
    std::chrono::milliseconds idleFor{30'000};  // a connection with no stream open is closed after
    // For the server's first frame: past it, a prior-knowledge server counts as one that does
    // not speak HTTP/2, and a connection over TLS has failed.
    std::chrono::milliseconds prefaceWait{10'000};
  };

  // `http1` takes exchanges in HTTP/1.1; a PooledUpstreamClient when null.
  explicit Http2UpstreamClient(std::shared_ptr<http::UpstreamClient> http1 = nullptr);
  Http2UpstreamClient(std::shared_ptr<http::UpstreamClient> http1, Options options);
  // Ends every connection with GOAWAY and waits for their threads.
  ~Http2UpstreamClient() override;

  http::UpstreamResult send(const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
                            http::UpstreamSink& sink) override;

  class Pool;

 private:
  std::shared_ptr<http::UpstreamClient> http1_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace harrowbay::engine
