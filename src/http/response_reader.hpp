#pragma once
// Reads HTTP/1.x answers off a connection: the one parser of response heads and bodies for every
// client of ours that speaks HTTP itself (the pooled upstream client, WebSocket handshakes,
// CONNECT through an upstream proxy).
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"
#include "http/http.hpp"

namespace harrowbay::http {

class ResponseReader {
 public:
  explicit ResponseReader(Conn& conn);
  ~ResponseReader();
  ResponseReader(const ResponseReader&) = delete;
  ResponseReader& operator=(const ResponseReader&) = delete;

  // Reads the next answer's head; an interim (1xx) one is a whole answer of its own. `noBody`: the
  // answer carries no body whatever its fields say (it answers a HEAD or a CONNECT).
  Error readHead(bool noBody);
  // After readHead failed: the head's framing fields could not be trusted (conflicting or invalid
  // Content-Length, Transfer-Encoding beside one).
  bool badFraming() const { return badFraming_; }
  // After readHead failed: the answer began with the frame an HTTP/2 server sends first or in
  // refusing what it cannot read (SETTINGS or GOAWAY on stream 0), so the server speaks only that.
  bool http2Answer() const { return http2Answer_; }
  // Whether any byte of an answer arrived since this reader was made.
  bool anythingRead() const { return anythingRead_; }
  // When the first byte of an answer arrived.
  std::chrono::steady_clock::time_point firstByteAt() const { return firstByteAt_; }

  int status() const;
  std::string statusLine() const;  // "HTTP/1.1 200 OK"
  const Headers& headers() const;  // in the order received
  // The head exactly as received; valid until the next read.
  std::string_view headBytes() const { return headBytes_; }

  // The next piece of the body with its framing taken off, valid until the next read; empty at
  // the body's end.
  Result<std::string_view> readBody();
  // The trailer fields of a chunked body, once it is read to its end.
  const Headers& trailers() const;
  // The body is complete and the connection may carry the next request.
  bool reusable() const;
  // Bytes read past the last answer (after a 101, the first of the new protocol's).
  std::string_view unread() const;

 private:
  struct Parser;
  // Whether more bytes arrived: false at the connection's end.
  Result<bool> fill();
  bool startsWithHttp2Frame();

  Conn& conn_;
  std::unique_ptr<Parser> parser_;
  std::unique_ptr<char[]> buf_;
  std::size_t capacity_ = 0;
  std::size_t end_ = 0;  // buf_ up to here holds what was read
  std::size_t pos_ = 0;  // buf_ before it is parsed
  std::string_view headBytes_;
  bool badFraming_ = false;
  bool http2Answer_ = false;
  bool anythingRead_ = false;
  std::chrono::steady_clock::time_point firstByteAt_;
};

}  // namespace harrowbay::http
