#pragma once
// WebSocket handshakes bypass the upstream client: they go out on a raw connection of our
// own, so that after a 101 the two connections can be joined byte for byte.
#include <memory>
#include <string>

#include "http/http.hpp"
#include "http/upstream_client.hpp"

namespace harrowbay::proxy {

// Connection holds the token "upgrade" and Upgrade the token "websocket" (case ignored).
bool isWebSocketHandshake(const net::Headers& headers);

struct RawResponseHead {
  int status = 0;
  net::Headers headers;
  std::string bytes;      // the head exactly as it arrived
  std::string afterHead;  // bytes that followed it in the same reads
};

// TCP to the URL's host and port, with TLS (verified against the system's trust store) for https.
// A connection whose far end `refuse` refuses is closed before anything is sent on it.
std::unique_ptr<net::Conn> dialUpstream(const net::Url& url, Error& err, const LoopCheck* refuse = nullptr);

// Writes the request head (request line, then every header as given) on conn.
bool writeRequestHead(net::Conn& conn, const std::string& method, const net::Url& url, const net::Headers& headers,
                      Error& err);

// Reads one response head (at most 64 KiB).
bool readResponseHead(net::Conn& conn, RawResponseHead& head, Error& err);

// Copies bytes both ways until either side ends; then both are closed.
void joinConnections(net::Conn& a, net::Conn& b);

}  // namespace harrowbay::proxy
