#pragma once
// A connection with bytes already taken off it put back in front: the first byte that told
// TLS from plain HTTP is the first byte the next reader gets.
#include <memory>
#include <string>

#include "http/http.hpp"

namespace harrowbay::transparent {

class peekConn final : public http::Conn {
 public:
  peekConn(std::unique_ptr<http::Conn> inner, std::string peeked);

  Result<std::size_t> read(char* buf, std::size_t n) override;
  Error writeAll(std::string_view data) override { return inner_->writeAll(data); }
  Error writeAllParts(std::span<const std::string_view> parts) override { return inner_->writeAllParts(parts); }
  void closeWrite() override { inner_->closeWrite(); }
  void close() override { inner_->close(); }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  std::string localAddr() const override { return inner_->localAddr(); }
  void setReadTimeout(std::chrono::milliseconds limit) override { inner_->setReadTimeout(limit); }
  intptr_t nativeHandle() const override { return inner_->nativeHandle(); }
  bool hasBufferedInput() const override { return !done_ || inner_->hasBufferedInput(); }
  http::Conn* carrier() override { return inner_.get(); }

 private:
  std::unique_ptr<http::Conn> inner_;
  std::string peeked_;
  std::size_t next_ = 0;
  bool done_ = false;  // every peeked byte has gone out
};

}  // namespace harrowbay::transparent
