#pragma once
// Shared by the certificate tests: temporary folders, files, the openssl command-line tool as an
// outside reader, and a one-shot TLS server to point real clients at.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/expect_value.hpp"
#include "tls/cert_builder.hpp"
#include "tls/tls_certificate.hpp"

namespace harrowbay::tls::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() / ("hb-cert-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string str() const { return path_.string(); }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

struct CommandResult {
  int status = -1;
  std::string output;  // standard output and standard error together
};

inline CommandResult run(const std::string& command, const TempDir& scratch) {
  const std::string out = scratch / "command-output.txt";
  CommandResult r;
  r.status = std::system((command + " > \"" + out + "\" 2>&1").c_str());
  r.output = readFile(out);
  return r;
}

using harrowbay::testing::expectValue;

inline bool haveOpensslTool() {
  TempDir t;
  return run("openssl version", t).status == 0;
}

inline std::string pemOf(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

// A self-signed certificate with the given subject, as a trust store would hold a root.
inline X509Ref selfSigned(EVP_PKEY* key, const std::vector<std::pair<int, std::string>>& subject) {
  BnPtr serial = expectValue(randomSerial(64));
  X509Ref cert = expectValue(newCertificate(serial.get()));
  setValidity(cert.get(), 0, 2000000000);
  EXPECT_FALSE(setSubject(cert.get(), subject));
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_set_pubkey(cert.get(), key);
  EXPECT_FALSE(signSha256(cert.get(), key));
  return cert;
}

// Accepts one TLS connection on 127.0.0.1, presents `cert`, and closes.
class OneShotTlsServer {
 public:
  explicit OneShotTlsServer(const TLSCertificate& cert) {
    ctx_ = expectValue(newServerContext(cert));
    accept_ = BIO_new_accept("127.0.0.1:0");
    BIO_set_bind_mode(accept_, BIO_BIND_REUSEADDR);
    EXPECT_EQ(BIO_do_accept(accept_), 1) << "listen";  // the first call only binds
    BIO_ADDR* addr = BIO_ADDR_new();
    union BIO_sock_info_u info;
    info.addr = addr;
    BIO_sock_info(static_cast<int>(BIO_get_fd(accept_, nullptr)), BIO_SOCK_INFO_ADDRESS, &info);
    char* service = BIO_ADDR_service_string(addr, 1);
    port_ = service ? std::atoi(service) : 0;
    OPENSSL_free(service);
    BIO_ADDR_free(addr);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~OneShotTlsServer() {
    thread_.join();
    BIO_free_all(accept_);
  }
  int port() const { return port_; }
  bool handshakeSucceeded() const { return ok_; }

 private:
  void serveOne() {
    if (BIO_do_accept(accept_) != 1) return;
    BIO* conn = BIO_pop(accept_);
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_bio(ssl, conn, conn);
    ok_ = SSL_accept(ssl) == 1;
    if (ok_) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }

  SslCtxPtr ctx_;
  BIO* accept_ = nullptr;
  int port_ = 0;
  std::atomic<bool> ok_{false};
  std::thread thread_;
};

}  // namespace harrowbay::tls::testing
