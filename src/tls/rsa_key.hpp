#pragma once
// RSA private keys as this program makes, writes and reads them: 2048-bit modulus, exponent
// 65537, stored as unencrypted PKCS#1 "RSA PRIVATE KEY" blocks.
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tls/openssl_support.hpp"

namespace harrowbay::tls {

inline constexpr std::string_view kRsaKeyPemLabel = "RSA PRIVATE KEY";

// A new key from the system's cryptographic random source.
Result<PKeyRef> generateRsaKey();

// The RSAPrivateKey structure of PKCS#1; empty when the key cannot be encoded.
std::string pkcs1Der(EVP_PKEY* key);
// The same as one PEM block; empty when the key cannot be encoded.
std::string rsaKeyPem(EVP_PKEY* key);

// PKCS#1 and nothing else: a PKCS#8 structure, which OpenSSL would unwrap on its own, is refused.
Result<PKeyRef> parsePkcs1RsaKey(std::string_view der);

}  // namespace harrowbay::tls
