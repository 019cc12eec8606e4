#pragma once
// A test client that speaks HTTP by hand over a TCP connection, with a read time limit so
// that a server fault fails the test instead of hanging it.
#include <gtest/gtest.h>

#include <charconv>
#include <string>

#include "http/http.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::http {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and fields, up to the blank line
  std::string body;  // after undoing the framing
  bool hasField(std::string_view field) const {
    return head.find(std::string("\r\n") + std::string(field)) != std::string::npos;
  }
};

class RawClient {
 public:
  explicit RawClient(int port, const std::string& host = "127.0.0.1") : RawClient(dialOrFail(port, host)) {}
  // Over a connection already open (TLS, say).
  explicit RawClient(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {
    if (conn_) conn_->setReadTimeout(std::chrono::seconds(10));
  }

  bool ok() const { return conn_ != nullptr; }
  Conn& conn() { return *conn_; }

  void send(std::string_view bytes) {
    Error err = conn_->writeAll(bytes);
    EXPECT_FALSE(err) << err.text();
  }

  // Bytes up to and including `marker`, reading as needed; "" when the stream ends first.
  std::string readUntil(std::string_view marker) {
    while (true) {
      std::size_t at = buffered_.find(marker);
      if (at != std::string::npos) {
        std::string out = buffered_.substr(0, at + marker.size());
        buffered_.erase(0, at + marker.size());
        return out;
      }
      if (!more()) return "";
    }
  }

  std::string readExactly(std::size_t n) {
    while (buffered_.size() < n) {
      if (!more()) return "";
    }
    std::string out = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return out;
  }

  // Everything until the server closes.
  std::string readToEnd() {
    while (more()) {
    }
    return std::exchange(buffered_, std::string());
  }

  // True when the server has closed: the next read ends the stream.
  bool serverClosed() { return buffered_.empty() && !more(); }

  RawResponse readResponse(bool headRequest = false) {
    RawResponse r;
    r.head = readUntil("\r\n\r\n");
    if (r.head.size() < 12) return r;
    std::from_chars(r.head.data() + 9, r.head.data() + 12, r.status);
    std::string lower = r.head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (headRequest || r.status == 204 || r.status == 304 || r.status < 200) return r;
    if (auto at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
      r.body = readExactly(std::stoul(lower.substr(at + 18)));
    } else if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      while (true) {
        std::size_t size = std::stoul(readUntil("\r\n"), nullptr, 16);
        r.body += readExactly(size);
        readUntil("\r\n");
        if (size == 0) break;
      }
    } else {
      r.body = readToEnd();
    }
    return r;
  }

  void close() { conn_.reset(); }

 private:
  bool more() {
    char buf[16384];
    Result<std::size_t> got = conn_->read(buf, sizeof buf);
    if (!got.ok() || *got == 0) return false;
    buffered_.append(buf, *got);
    return true;
  }

  std::unique_ptr<Conn> conn_;
  std::string buffered_;
};

}  // namespace harrowbay::http
