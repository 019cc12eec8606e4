#pragma once
// A certificate as a TLS server presents it: the chain (leaf first) and the leaf's private key.
// The forward proxy and the transparent listener present certificates only through here.
#include <openssl/ssl.h>

#include <memory>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "tls/openssl_support.hpp"

namespace harrowbay::tls {

struct TLSCertificate {
  std::vector<X509Ref> chain;  // leaf first; never empty once made
  PKeyRef key;

  X509* leaf() const { return chain.empty() ? nullptr : chain.front().get(); }
};

// The standard loader: every "CERTIFICATE" block of certPem in order, the first block of keyPem
// whose label ends in "PRIVATE KEY", and the key must belong to the first certificate.
Result<TLSCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem);

// Presents `cert` on one connection (from a ClientHello or SNI callback, or before the handshake).
Error useCertificate(SSL* ssl, const TLSCertificate& cert);

struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// A server context that presents `cert` to every client.
Result<SslCtxPtr> newServerContext(const TLSCertificate& cert);

}  // namespace harrowbay::tls
