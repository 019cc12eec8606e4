#pragma once
// One upstream exchange: the request, the settings it goes out with and the sink its answer
// streams to as it arrives. sendUpstream does it with libcurl, for the console's replays and
// refetches; the forward proxy and the transparent listener speak HTTP themselves
// (PooledUpstreamClient, Http2UpstreamClient) behind the same UpstreamClient interface.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/http.hpp"

struct sockaddr;

namespace harrowbay::http {

struct UpstreamRequest {
  std::string method;
  std::string url;                   // absolute
  const Headers* headers = nullptr;  // sent in order; framing fields are ours
  BodyReader* body = nullptr;        // nullptr: no body
  // Of body, when known (none sends it chunked). With no body, 0 sends "Content-Length: 0".
  std::optional<std::uint64_t> contentLength;
};

// Browsers send these with "Content-Length: 0" when they have no body.
bool saysLengthWhenEmpty(std::string_view method);

// Decides whether a connection to this address would reach ourselves.
using LoopCheck = std::function<bool(const sockaddr* address)>;

// Http2OverTls offers "h2" beside HTTP/1.1 by ALPN, for https (http stays HTTP/1.1);
// Http2PriorKnowledge speaks HTTP/2 from the first byte, for a server known to speak it (h2c);
// Http2UpstreamClient serves it, never libcurl, which cannot reuse such connections.
enum class HttpVersion { Http1_1, Http2OverTls, Http2PriorKnowledge };

struct UpstreamSettings {
  // Ask for gzip ourselves and hand back a gzip answer decoded, without its
  // Content-Encoding and Content-Length.
  bool askGzip = false;
  bool defaultUserAgent = true;  // a request naming no User-Agent gets kDefaultUserAgent
  HttpVersion httpVersion = HttpVersion::Http1_1;
  // The proxy URL to go through whatever the environment says; "" takes it from the environment.
  std::string_view fixedProxy;
  // PEM of the only CAs trusted for TLS, kept alive by the caller; "" trusts the system's roots.
  std::string_view trustedCaPem;
  std::chrono::milliseconds timeLimit{0};   // the whole exchange, body included; 0: none
  bool sharedPool = false;                  // keep connections in the process-wide pool
  bool resolveRedirect = false;             // fill UpstreamResult::redirectUrl
  const LoopCheck* isOwnAddress = nullptr;  // connections it accepts are refused
};

class UpstreamSink {
 public:
  virtual ~UpstreamSink() = default;
  // Each status line as received, interim ones included, before its head's fields.
  virtual void onStatusLine(std::string_view) {}
  // The final (non-1xx, or 101) answer's head. false abandons the exchange.
  virtual bool onHead(int status, Headers& headers) = 0;
  // One piece of the (decoded) body. false abandons the exchange.
  virtual bool onBody(std::string_view chunk) = 0;
  // The trailer fields after a complete body, when the answer had any.
  virtual bool onTrailers(const Headers&) { return true; }
};

// How long each phase of one exchange took, in milliseconds; -1 for a phase that did not happen
// (a kept connection has no DNS, connect or TLS phase).
struct UpstreamTimings {
  double dns = -1;
  double connect = -1;  // TCP alone
  double tls = -1;
  double send = 0;     // the request head and body
  double wait = 0;     // from the request's end to the answer's first byte
  double receive = 0;  // from the answer's first byte to its end
};

struct UpstreamResult {
  bool headSeen = false;  // the sink got onHead; an error after it means the body broke off
  Error error;
  bool refusedAsLoop = false;    // the target was one of our own listening addresses
  bool malformedAnswer = false;  // the answer's head could not be trusted to frame its body
  // Asked in HTTP/1.1, the server showed it speaks HTTP/2 alone: its answer began with an HTTP/2
  // frame, or its TLS handshake found no protocol in common.
  bool http2Only = false;
  std::string redirectUrl;  // with resolveRedirect: where the answer's Location leads, if anywhere
  UpstreamTimings timings;
  std::uint64_t wireBodyBytes = 0;  // of the final answer's body as received, before any decoding of ours
};

// An easy handle and the connections it keeps open between exchanges.
class UpstreamSession {
 public:
  UpstreamSession();
  ~UpstreamSession();
  UpstreamSession(const UpstreamSession&) = delete;
  UpstreamSession& operator=(const UpstreamSession&) = delete;

  // The calling thread's own, so that a client's requests reuse their connections.
  static UpstreamSession& thisThread();

 private:
  friend UpstreamResult sendUpstream(const UpstreamRequest&, const UpstreamSettings&, UpstreamSink&, UpstreamSession&);
  CURL* curl_;
};

UpstreamResult sendUpstream(const UpstreamRequest& request, const UpstreamSettings& settings, UpstreamSink& sink,
                            UpstreamSession& session = UpstreamSession::thisThread());

// Where the engine sends its upstream exchanges; tests put a scripted one in its place.
class UpstreamClient {
 public:
  virtual ~UpstreamClient() = default;
  virtual UpstreamResult send(const UpstreamRequest& request, const UpstreamSettings& settings, UpstreamSink& sink) = 0;
};

// The User-Agent sent when the client gave none.
inline constexpr char kDefaultUserAgent[] = "Harrowbay/1.0";

}  // namespace harrowbay::http
