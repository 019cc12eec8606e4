#pragma once
// A TLS session over one of our byte streams, so TLS can start on a connection that was
// taken over mid-stream (bytes already read included) and HTTP can then run on top of it.
#include <openssl/ssl.h>

#include <functional>
#include <memory>
#include <string>

#include "http/http.hpp"

namespace harrowbay::tls {

class TlsConn : public http::Conn {
 public:
  // Server side: handshake with ctx over `inner`; `alreadyRead` are bytes of the client's
  // stream that were taken off it before. No time limit unless the caller set one on inner.
  // `prepare` may choose the certificate for this one connection before the handshake.
  static Result<std::unique_ptr<TlsConn>> accept(std::unique_ptr<http::Conn> inner, std::string alreadyRead,
                                                 SSL_CTX* ctx, const std::function<Error(SSL*)>& prepare = {});
  // Client side, verifying the peer as ctx says; serverName goes out as SNI. `prepare` may set
  // up this one connection (a session to resume, say) before the handshake.
  static Result<std::unique_ptr<TlsConn>> connect(std::unique_ptr<http::Conn> inner, SSL_CTX* ctx,
                                                  const std::string& serverName,
                                                  const std::function<void(SSL*)>& prepare = {});
  ~TlsConn() override;

  Result<std::size_t> read(char* buf, std::size_t n) override;
  Error writeAll(std::string_view data) override;
  void closeWrite() override;
  void close() override;
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  std::string localAddr() const override { return inner_->localAddr(); }
  void setReadTimeout(std::chrono::milliseconds limit) override { inner_->setReadTimeout(limit); }
  intptr_t nativeHandle() const override { return inner_->nativeHandle(); }
  http::Conn* carrier() override { return inner_.get(); }
  // Bytes a wait on the socket cannot see: decrypted ones, or ones taken off the stream before.
  bool hasBufferedInput() const override { return prefixPos_ < prefix_.size() || hasPending(); }

  // Decrypted bytes waiting inside the session (a poll on the socket would not see them).
  bool hasPending() const;
  SSL* ssl() const { return ssl_; }

 private:
  TlsConn(std::unique_ptr<http::Conn> inner, std::string alreadyRead);
  Error bindSsl(SSL_CTX* ctx);
  // What made the session fail: the stream under it, or else the session itself.
  Error sessionError() const;
  static int bioRead(BIO* bio, char* buf, int len);
  static int bioWrite(BIO* bio, const char* buf, int len);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  std::unique_ptr<http::Conn> inner_;
  std::string prefix_;
  std::size_t prefixPos_ = 0;
  SSL* ssl_ = nullptr;
  Error ioError_;
  bool closed_ = false;
};

}  // namespace harrowbay::tls
