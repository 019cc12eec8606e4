#pragma once
// Ownership and errors for OpenSSL's C objects. Certificates and keys are shared: a tunnel's
// chain holds the CA's own certificates, and many threads read them at once.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/result.hpp"

namespace harrowbay::tls {

using X509Ref = std::shared_ptr<X509>;
using PKeyRef = std::shared_ptr<EVP_PKEY>;

inline X509Ref adoptX509(X509* x) { return X509Ref(x, X509_free); }
inline PKeyRef adoptPKey(EVP_PKEY* k) { return PKeyRef(k, EVP_PKEY_free); }

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The reason OpenSSL queued on this thread (the queue is emptied), or `fallback` when none.
Error opensslError(std::string_view fallback);

// A private key from DER with OpenSSL's decoders; `structure` and `keyType` narrow the encodings
// accepted (nullptr: any). nullptr, with OpenSSL's reason queued, unless the whole input decodes.
PKeyRef decodePrivateKeyDer(std::string_view der, const char* structure, const char* keyType);

// DER of one certificate; trailing bytes are refused.
Result<X509Ref> parseCertificate(std::string_view der);
std::string certificateDer(X509* cert);

}  // namespace harrowbay::tls
