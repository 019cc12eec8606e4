#include "tls/rsa_key.hpp"

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/rsa.h>

#include "tls/pem.hpp"

namespace harrowbay::tls {

Result<PKeyRef> generateRsaKey() {
  PKeyRef key = adoptPKey(EVP_RSA_gen(2048));
  if (!key) return opensslError("RSA key generation failed");
  return key;
}

std::string pkcs1Der(EVP_PKEY* key) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", "type-specific", nullptr);
  if (!ectx) return {};
  unsigned char* buf = nullptr;
  std::size_t len = 0;
  std::string der;
  if (OSSL_ENCODER_to_data(ectx, &buf, &len) == 1) {
    der.assign(reinterpret_cast<char*>(buf), len);
    OPENSSL_clear_free(buf, len);
  }
  OSSL_ENCODER_CTX_free(ectx);
  return der;
}

std::string rsaKeyPem(EVP_PKEY* key) {
  std::string der = pkcs1Der(key);
  std::string pem = der.empty() ? std::string() : pemEncode(kRsaKeyPemLabel, der);
  OPENSSL_cleanse(der.data(), der.size());
  return pem;
}

// OpenSSL's decoders unwrap PKCS#8 on their own, so the key must also encode back to exactly
// the bytes given.
Result<PKeyRef> parsePkcs1RsaKey(std::string_view der) {
  PKeyRef key = decodePrivateKeyDer(der, "type-specific", "RSA");
  ERR_clear_error();
  std::string back = key ? pkcs1Der(key.get()) : std::string();
  const bool same = back == der;
  OPENSSL_cleanse(back.data(), back.size());
  if (!key || !same) return Error("not a PKCS#1 RSA private key (a PKCS#8 \"PRIVATE KEY\" needs converting)");
  return key;
}

}  // namespace harrowbay::tls
