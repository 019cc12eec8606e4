#include "tls/tls_certificate.hpp"

#include <openssl/err.h>

#include <string>

#include "tls/pem.hpp"

namespace harrowbay::tls {
namespace {

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Any of the private-key encodings found under the standard labels (PKCS#1, PKCS#8, SEC 1).
Result<PKeyRef> parseAnyPrivateKey(std::string_view der) {
  PKeyRef key = decodePrivateKeyDer(der, nullptr, nullptr);
  if (!key) return Error::wrap("failed to parse private key", opensslError("unrecognised key encoding"));
  return key;
}

STACK_OF(X509) * extraChain(const TLSCertificate& cert) {
  STACK_OF(X509)* extra = sk_X509_new_null();
  if (!extra) return nullptr;
  for (std::size_t i = 1; i < cert.chain.size(); ++i) sk_X509_push(extra, cert.chain[i].get());
  return extra;
}

}  // namespace

Result<TLSCertificate> X509KeyPair(std::string_view certPem, std::string_view keyPem) {
  std::vector<PemBlock> certBlocks = pemBlocks(certPem);
  TLSCertificate pair;
  bool sawKeyInCertInput = false;
  for (const PemBlock& b : certBlocks) {
    if (b.label != "CERTIFICATE") {
      sawKeyInCertInput = sawKeyInCertInput || endsWith(b.label, "PRIVATE KEY");
      continue;
    }
    Result<X509Ref> cert = parseCertificate(b.bytes);
    if (!cert.ok()) return Error::wrap("certificate " + std::to_string(pair.chain.size() + 1), cert.error());
    pair.chain.push_back(*std::move(cert));
  }
  if (pair.chain.empty()) {
    if (sawKeyInCertInput)
      return Error("no certificate PEM block in certificate input, but a private key: inputs switched?");
    return Error("no certificate PEM block in certificate input");
  }

  std::vector<PemBlock> keyBlocks = pemBlocks(keyPem);
  const PemBlock* keyBlock = nullptr;
  for (const PemBlock& b : keyBlocks) {
    if (b.label == "PRIVATE KEY" || endsWith(b.label, " PRIVATE KEY")) {
      keyBlock = &b;
      break;
    }
  }
  if (!keyBlock) {
    if (keyBlocks.empty()) return Error("no PEM data in key input");
    return Error("no PEM block with a label ending in \"PRIVATE KEY\" in key input");
  }
  Result<PKeyRef> key = parseAnyPrivateKey(keyBlock->bytes);
  if (!key.ok()) return key.error();
  pair.key = *std::move(key);
  if (EVP_PKEY_eq(X509_get0_pubkey(pair.leaf()), pair.key.get()) != 1) {
    ERR_clear_error();
    return Error("private key does not match public key");
  }
  return pair;
}

Error useCertificate(SSL* ssl, const TLSCertificate& cert) {
  if (!cert.leaf() || !cert.key) return Error("no certificate to present");
  STACK_OF(X509)* extra = extraChain(cert);
  if (!extra) return opensslError("out of memory");
  int ok = SSL_use_cert_and_key(ssl, cert.leaf(), cert.key.get(), extra, 1);
  sk_X509_free(extra);
  if (ok != 1) return Error::wrap("present certificate", opensslError("rejected by TLS"));
  return {};
}

Result<SslCtxPtr> newServerContext(const TLSCertificate& cert) {
  if (!cert.leaf() || !cert.key) return Error("no certificate to present");
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return opensslError("cannot create TLS context");
  STACK_OF(X509)* extra = extraChain(cert);
  if (!extra) return opensslError("out of memory");
  int ok = SSL_CTX_use_cert_and_key(ctx.get(), cert.leaf(), cert.key.get(), extra, 1);
  sk_X509_free(extra);
  if (ok != 1) return Error::wrap("present certificate", opensslError("rejected by TLS"));
  return ctx;
}

}  // namespace harrowbay::tls
