#pragma once
// WebSocket handshakes bypass the upstream client: they go out on a raw connection of our
// own, so that after a 101 the two connections can be joined byte for byte.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"
#include "http/upstream_client.hpp"
#include "storage/request_record.hpp"

namespace harrowbay::engine {

// Connection holds the token "upgrade" and Upgrade the token "websocket" (case ignored).
bool isWebSocketHandshake(const http::Headers& headers);

struct RawResponseHead {
  int status = 0;
  http::Headers headers;
  std::string bytes;      // the head exactly as it arrived
  std::string afterHead;  // bytes that followed it in the same reads
};

// TCP to the URL's host and port, with TLS (verified against the system's trust store) for https.
// A connection whose far end `refuse` refuses is closed before anything is sent on it.
Result<std::unique_ptr<http::Conn>> dialUpstream(const http::Url& url, const http::LoopCheck* refuse = nullptr);

// Writes the request head (request line, then every header as given) on conn.
Error writeRequestHead(http::Conn& conn, const std::string& method, const http::Url& url, const http::Headers& headers);

// Reads one response head (at most 64 KiB).
Result<RawResponseHead> readResponseHead(http::Conn& conn);

// Sees each piece of bytes after it was passed on; `fromA` says which side sent it.
using JoinWatch = std::function<void(bool fromA, std::string_view bytes)>;

// Copies bytes both ways until either side ends; then both are closed.
void joinConnections(http::Conn& a, http::Conn& b, const JoinWatch& watch = {});

// Passes the 101 head and the bytes read past each side's head on, then joins the two
// connections. With a record, the WebSocket messages both ways go into its stream log.
void relayWebSocket(http::Conn& client, http::Conn& upstream, const RawResponseHead& head, std::string_view clientBytes,
                    const storage::RecordPtr& record);

}  // namespace harrowbay::engine
