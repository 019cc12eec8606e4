#include "tls/openssl_support.hpp"

#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>

namespace harrowbay::tls {

namespace {
// Threads of ours (the key pool, connections) may still be inside OpenSSL when the process
// exits; OpenSSL's own clean-up at exit would free its locks under them. This must be the first
// call into OpenSSL to take effect, hence a static initialiser in a file every user links.
const bool kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}  // namespace

Error opensslError(std::string_view fallback) {
  // The first entry is the deepest cause; later ones only add context.
  unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return Error(std::string(fallback));
  const char* reason = ERR_reason_error_string(first);
  const char* lib = ERR_lib_error_string(first);
  std::string text = reason ? std::string(reason) : std::string(fallback);
  if (lib) text = std::string(lib) + ": " + text;
  return Error(text);
}

PKeyRef decodePrivateKeyDer(std::string_view der, const char* structure, const char* keyType) {
  EVP_PKEY* pkey = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", structure, keyType, EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!dctx) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  bool ok = OSSL_DECODER_from_data(dctx, &p, &left) == 1 && left == 0;
  OSSL_DECODER_CTX_free(dctx);
  PKeyRef key = adoptPKey(pkey);
  return ok ? key : nullptr;
}

Result<X509Ref> parseCertificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = p + der.size();
  X509Ref cert = adoptX509(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return opensslError("malformed certificate");
  if (p != end) return Error("trailing data after certificate");
  return cert;
}

std::string certificateDer(X509* cert) {
  unsigned char* buf = nullptr;
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return der;
}

}  // namespace harrowbay::tls
