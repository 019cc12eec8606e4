#pragma once
// Sends one request upstream with libcurl and streams the answer to a sink as it arrives.
// One easy handle per thread keeps its connections alive between the requests of a client.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/error.hpp"
#include "net/http.hpp"

struct sockaddr;

namespace harrowbay::proxy {

struct UpstreamRequest {
  std::string method;
  std::string url;                      // absolute
  const net::Headers* headers = nullptr;  // sent in order; Host and framing headers are ours
  net::BodyReader* body = nullptr;        // nullptr: no body
  std::optional<std::uint64_t> contentLength;  // of body, when known
  // Ask for gzip ourselves and hand back a gzip answer decoded, without its
  // Content-Encoding and Content-Length.
  bool askGzip = false;
};

class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // The final (non-1xx) answer's head. false abandons the exchange.
  virtual bool onHead(int status, net::Headers& headers) = 0;
  // One piece of the (decoded) body. false abandons the exchange.
  virtual bool onBody(std::string_view chunk) = 0;
};

struct UpstreamResult {
  bool headSeen = false;  // the sink got onHead; an error after it means the body broke off
  Error error;
  bool refusedAsLoop = false;  // the target was one of our own listening addresses
};

// Decides whether a connection to this address would reach ourselves.
using LoopCheck = std::function<bool(const sockaddr* address)>;

UpstreamResult sendUpstream(const UpstreamRequest& request, UpstreamSink& sink, const LoopCheck& isOwnAddress);

// The User-Agent sent when the client gave none.
inline constexpr std::string_view kDefaultUserAgent = "Harrowbay/1.0";

}  // namespace harrowbay::proxy
