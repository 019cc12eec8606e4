#pragma once
// HTTP/2 on the server side of one connection: every stream is one request, handed to the same
// kind of handler an HTTP/1.x request gets, so the engine forwards and records it the same way.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace harrowbay::http {

// What an HTTP/2 client sends before anything else (prior knowledge, or after ALPN chose "h2").
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Http2ServerLimits {
  // Streams open at once; more are refused. Handlers still working after their stream closed
  // count too, up to twice this many.
  std::uint32_t concurrentStreams = 100;
  // A request's header list (or its trailers) over this size resets its stream.
  std::size_t headerListBytes = 64 * 1024;
  // With no stream open, how long the connection may stay silent before it is closed.
  std::chrono::milliseconds idle = kClientWaits.idle;
};

// Serves HTTP/2 over `conn` until the client or a connection error ends it; `alreadyRead` are
// bytes taken off the stream before (the preface, whole or in part). Each stream's handler runs
// on a thread of its own, and this returns once all of them have. A client that sends no frame
// within kClientWaits.head, or that resets streams in a flood, is sent GOAWAY and let go.
// The handler sees a Request of version 20: method, target (:path), url (:scheme, :authority,
// :path), host (:authority, else the host field), the regular fields as received (no
// pseudo-headers; cookie fields joined), contentLength from content-length, the body as DATA
// arrives (flow-controlled: a handler that does not read stalls only its own stream).
// Its ResponseWriter frames as HTTP/2 does (connection-specific fields dropped, trailers sent
// as a trailing HEADERS frame); write() waits while much of the answer has not gone out yet, so
// a slow client slows its source; hijack() gives nullptr; clientGone() is true once the stream
// was reset or the connection ended. A handler that throws has its stream reset.
void serveHttp2(std::unique_ptr<Conn> conn, std::string alreadyRead, Handler handler,
                const Http2ServerLimits& limits = {});

// The same, served in spells by a server that can wait for the client elsewhere (the event
// loop), so that a connection holds a thread only while something is under way.
class Http2Session {
 public:
  // nullptr, logged, when it cannot start.
  static std::unique_ptr<Http2Session> start(std::unique_ptr<Conn> conn, std::string alreadyRead, Handler handler,
                                             const Http2ServerLimits& limits = {});
  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Serves as serveHttp2 does until the connection ends (false), or until no stream is open,
  // no handler runs and the client has been quiet for kQuietBeforeParking (true): call it
  // again once the client sends more.
  bool serveWhileBusy();
  // Serves as serveHttp2 does, holding the thread throughout.
  void serveToEnd();
  // While it waits: how long the client may stay quiet (0 for no limit).
  std::chrono::milliseconds quietLimit() const;
  // The client stayed quiet past quietLimit(): it is sent GOAWAY and the connection ends.
  void endQuiet();
  Conn& conn();

 private:
  struct Impl;
  explicit Http2Session(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace harrowbay::http
