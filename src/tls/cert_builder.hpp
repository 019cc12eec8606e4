#pragma once
// The pieces the CA and the host certificates are filled in with. Each adds to an X509 being
// built; errors carry OpenSSL's reason.
#include <openssl/x509.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "tls/openssl_support.hpp"

namespace harrowbay::tls {

// Uniform below 2^bits, from the system's cryptographic random source.
Result<BnPtr> randomSerial(int bits);

// An empty X.509 v3 certificate with that serial number.
Result<X509Ref> newCertificate(const BIGNUM* serial);

void setValidity(X509* cert, std::time_t notBefore, std::time_t notAfter);

// Subject attributes (NID, text) in order, each as a UTF8String.
Error setSubject(X509* cert, const std::vector<std::pair<int, std::string>>& attributes);

// An extension from OpenSSL's text form, such as "critical,keyCertSign,cRLSign".
Error addExtension(X509* cert, int nid, const char* value);
Error addBasicConstraints(X509* cert, bool isCA);
Error addSubjectKeyId(X509* cert, std::string_view keyId);
// Nothing is added when keyId is empty (an issuer without one).
Error addAuthorityKeyId(X509* cert, std::string_view keyId);

struct SubjectAltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // 4 or 16 raw bytes each
};
// DNS names first, then addresses. Names outside IA5 (7-bit) are refused.
Error addSubjectAltNames(X509* cert, const SubjectAltNames& names);

// The 4 bytes of an IPv4 address (also written IPv4-mapped) or 16 of an IPv6 one; "" for
// anything else, zones included.
std::string ipAddressBytes(std::string_view text);

// SHA-1 of the RSA modulus as a big-endian unsigned integer: the modulus alone.
std::string rsaModulusKeyId(EVP_PKEY* key);
std::string subjectKeyId(X509* cert);  // "" when absent

Error signSha256(X509* cert, EVP_PKEY* issuerKey);

}  // namespace harrowbay::tls
