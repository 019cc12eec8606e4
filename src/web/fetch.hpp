#pragma once
// The console's own outgoing HTTP client (replay and raw refetch), over libcurl: follows
// redirects by the usual method-change rules, one overall time limit, proxies from the
// environment (never for loopback), gzip asked for and decoded when the caller did not
// choose an encoding or a range, HTTP/2 when a TLS server offers it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "http/http.hpp"
#include "http/upstream_client.hpp"

namespace harrowbay::web {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  // Sent in this order. Host, Content-Length, Transfer-Encoding and Trailer are the client's
  // own business and are left out.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // nullopt: no body
  int maxRedirects = 10;
  // The failure once one more redirect comes; "" gives "stopped after N redirects".
  std::string tooManyRedirects;
  std::chrono::milliseconds timeout{30000};
  // Keep connections in the process-wide pool between calls.
  bool pooled = false;
  // Connections it accepts are refused, on every hop: a fetch must not reach our own ports.
  const http::LoopCheck* isOwnAddress = nullptr;
};

struct FetchHead {
  int status = 0;
  std::string statusText;  // "404 Not Found", as received (HTTP/2: code and standard reason)
  http::Headers headers;   // canonical names, received order
};

class FetchSink {
 public:
  virtual ~FetchSink() = default;
  // The final answer's head. false abandons the exchange.
  virtual bool onHead(const FetchHead& head) = 0;
  // One piece of the (decoded) body. false abandons the exchange.
  virtual bool onBody(std::string_view chunk) = 0;
};

struct FetchResult {
  Error error;
  bool headSeen = false;                // the sink got onHead; an error after it means the body broke off
  bool refusedAsLoop = false;           // a hop led to one of our own listening addresses
  std::chrono::milliseconds toHead{0};  // from the start until the final head, or the failure
};

FetchResult fetch(const FetchRequest& request, FetchSink& sink);

}  // namespace harrowbay::web
