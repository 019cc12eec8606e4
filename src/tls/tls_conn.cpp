#include "tls/tls_conn.hpp"

#include <openssl/err.h>

#include "tls/openssl_support.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace harrowbay::tls {

namespace {

BIO_METHOD* connBioMethod(int (*rd)(BIO*, char*, int), int (*wr)(BIO*, const char*, int),
                          long (*ctrl)(BIO*, int, long, void*)) {
  static BIO_METHOD* method = nullptr;
  static std::once_flag once;
  std::call_once(once, [&] {
    method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "harrowbay-conn");
    BIO_meth_set_read(method, rd);
    BIO_meth_set_write(method, wr);
    BIO_meth_set_ctrl(method, ctrl);
  });
  return method;
}

}  // namespace

TlsConn::TlsConn(std::unique_ptr<http::Conn> inner, std::string alreadyRead)
    : inner_(std::move(inner)), prefix_(std::move(alreadyRead)) {}

TlsConn::~TlsConn() {
  if (ssl_) SSL_free(ssl_);
}

Error TlsConn::bindSsl(SSL_CTX* ctx) {
  ssl_ = SSL_new(ctx);
  if (!ssl_) return opensslError("tls error");
  BIO* bio = BIO_new(connBioMethod(bioRead, bioWrite, bioCtrl));
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // Clients often close without close_notify; that is an end of stream, not an attack here.
  SSL_set_options(ssl_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  return {};
}

Error TlsConn::sessionError() const { return ioError_ ? ioError_ : opensslError("tls error"); }

Result<std::unique_ptr<TlsConn>> TlsConn::accept(std::unique_ptr<http::Conn> inner, std::string alreadyRead,
                                                 SSL_CTX* ctx, const std::function<Error(SSL*)>& prepare) {
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(inner), std::move(alreadyRead)));
  if (Error err = conn->bindSsl(ctx)) return err;
  if (prepare) {
    if (Error err = prepare(conn->ssl_)) return err;
  }
  ERR_clear_error();
  if (SSL_accept(conn->ssl_) != 1) return conn->sessionError();
  return conn;
}

Result<std::unique_ptr<TlsConn>> TlsConn::connect(std::unique_ptr<http::Conn> inner, SSL_CTX* ctx,
                                                  const std::string& serverName,
                                                  const std::function<void(SSL*)>& prepare) {
  std::unique_ptr<TlsConn> conn(new TlsConn(std::move(inner), {}));
  if (Error err = conn->bindSsl(ctx)) return err;
  SSL_set_tlsext_host_name(conn->ssl_, serverName.c_str());
  SSL_set1_host(conn->ssl_, serverName.c_str());
  if (prepare) prepare(conn->ssl_);
  ERR_clear_error();
  if (SSL_connect(conn->ssl_) != 1) return conn->sessionError();
  return conn;
}

int TlsConn::bioRead(BIO* bio, char* buf, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (self->prefixPos_ < self->prefix_.size()) {
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(len), self->prefix_.size() - self->prefixPos_);
    std::memcpy(buf, self->prefix_.data() + self->prefixPos_, n);
    self->prefixPos_ += n;
    if (self->prefixPos_ == self->prefix_.size()) std::string().swap(self->prefix_), self->prefixPos_ = 0;
    return static_cast<int>(n);
  }
  Result<std::size_t> got = self->inner_->read(buf, static_cast<std::size_t>(len));
  if (!got.ok()) {
    self->ioError_ = got.error();
    return -1;
  }
  return static_cast<int>(*got);
}

int TlsConn::bioWrite(BIO* bio, const char* buf, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (Error err = self->inner_->writeAll(std::string_view(buf, static_cast<std::size_t>(len)))) {
    self->ioError_ = err;
    return -1;
  }
  return len;
}

long TlsConn::bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

Result<std::size_t> TlsConn::read(char* buf, std::size_t n) {
  if (closed_) return std::size_t{0};
  ERR_clear_error();
  int got = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, 1 << 30)));
  if (got > 0) return static_cast<std::size_t>(got);
  int code = SSL_get_error(ssl_, got);
  if (code == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
  if (code == SSL_ERROR_SYSCALL && !ioError_) return std::size_t{0};
  return sessionError();
}

Error TlsConn::writeAll(std::string_view data) {
  while (!data.empty()) {
    ERR_clear_error();
    int put = SSL_write(ssl_, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 30)));
    if (put <= 0) return sessionError();
    data.remove_prefix(static_cast<std::size_t>(put));
  }
  return {};
}

void TlsConn::closeWrite() {
  SSL_shutdown(ssl_);
  inner_->closeWrite();
}

void TlsConn::close() {
  if (closed_) return;
  closed_ = true;
  inner_->close();
}

bool TlsConn::hasPending() const { return SSL_pending(ssl_) > 0 || prefixPos_ < prefix_.size(); }

}  // namespace harrowbay::tls
