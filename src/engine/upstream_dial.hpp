#pragma once
// Opens connections for the clients that speak HTTP to upstreams themselves: TCP, where every
// address is checked before it is connected to, optionally through an HTTP proxy (a CONNECT
// tunnel for TLS), then TLS verified against the system's trust store or the caller's own CAs.
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/upstream_client.hpp"
#include "http/url.hpp"

namespace harrowbay::engine {

struct DialTarget {
  std::string host;  // a name or an address, IPv6 without brackets
  std::string port;
  std::string authority() const;  // "host:port", "[::1]:port"
};

// The host and port of an authority ("h", "h:1", "[::1]:1"); defaultPort when it names none.
DialTarget dialTargetOf(std::string_view authority, std::string_view defaultPort);

// How long each step of a new connection took, in milliseconds; -1 for a step not taken.
struct DialPhases {
  double dns = -1;
  double connect = -1;
  double tls = -1;
};

struct DialResult {
  std::unique_ptr<http::Conn> conn;
  boost::asio::ip::tcp::endpoint address;  // connected to: the origin's, or the proxy's
  DialPhases phases;
  bool refused = false;           // `refuse` turned down an address, and no other one was connected to
  bool noCommonProtocol = false;  // the TLS server refused HTTP/1.1 by ALPN (one that speaks HTTP/2 alone)
  Error error;
};

// What outgoing TLS sessions are verified against: the system's roots, or the CAs of one PEM.
// Each trust has contexts of its own, and sessions to resume of its own.
struct UpstreamTrust {
  SSL_CTX* http11 = nullptr;     // HTTP/1.1 offered by ALPN
  SSL_CTX* withHttp2 = nullptr;  // "h2", then HTTP/1.1
  std::string tag;               // "" for the system's roots; tells the trusts apart in keys
  ~UpstreamTrust();
  SSL_CTX* context(bool offerHttp2) const { return offerHttp2 ? withHttp2 : http11; }
};

// The trust of `trustedCaPem` (the system's for ""), made once for each distinct PEM.
std::shared_ptr<const UpstreamTrust> upstreamTrust(std::string_view trustedCaPem);

// Where one request goes and how: parsed once, the same for a retry.
struct UpstreamRoute {
  http::Url url;
  DialTarget origin;
  bool tls = false;
  std::optional<DialTarget> proxy;             // an HTTP proxy: the settings' fixed one, or the environment's
  std::shared_ptr<const UpstreamTrust> trust;  // with tls
  std::string key;                             // of the connections that may carry it
};

// nullopt for URLs, and proxies (fixed or from the environment), that only libcurl serves.
std::optional<UpstreamRoute> routeOf(const std::string& urlText, const http::UpstreamSettings& settings = {});

// Settings only libcurl serves, whatever the HTTP version.
bool needsCurl(const http::UpstreamSettings& s);

// The Host field of a request to `url`: its authority, less the scheme's own port.
std::string hostField(const http::Url& url);

// TCP to `origin`, or to `viaProxy` and from there a CONNECT tunnel to origin when `tls` is set.
// With `tls` the session is verified for origin's host, which also goes out as SNI, against
// `trust` (the system's when null), and `offerHttp2` offers "h2" before HTTP/1.1 by ALPN. An
// address that `refuse` accepts is never connected to. `readLimit` bounds each wait for the
// proxy's or the server's answer while the connection is set up; 0 waits as long as it takes.
DialResult dialUpstream(const DialTarget& origin, bool tls, const DialTarget* viaProxy, const http::LoopCheck* refuse,
                        bool offerHttp2 = false, const UpstreamTrust* trust = nullptr,
                        std::chrono::milliseconds readLimit = {});
DialResult dialUpstream(const UpstreamRoute& route, const http::LoopCheck* refuse, bool offerHttp2 = false,
                        std::chrono::milliseconds readLimit = {});

// Whether ALPN chose "h2" on a connection dialUpstream made.
bool choseHttp2(http::Conn& conn);

}  // namespace harrowbay::engine
