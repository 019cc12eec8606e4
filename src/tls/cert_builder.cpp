#include "tls/cert_builder.hpp"

#include <boost/url/ipv4_address.hpp>
#include <boost/url/ipv6_address.hpp>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

namespace harrowbay::tls {
namespace {

struct AsnIntegerFree {
  void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};
struct OctetStringFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* g) const { GENERAL_NAMES_free(g); }
};
using OctetStringPtr = std::unique_ptr<ASN1_OCTET_STRING, OctetStringFree>;

OctetStringPtr octets(std::string_view bytes) {
  OctetStringPtr s(ASN1_OCTET_STRING_new());
  if (s && ASN1_OCTET_STRING_set(s.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                                 static_cast<int>(bytes.size())) != 1)
    s.reset();
  return s;
}

bool isIA5(std::string_view s) {
  for (unsigned char c : s)
    if (c > 0x7F) return false;
  return true;
}

}  // namespace

Result<BnPtr> randomSerial(int bits) {
  BnPtr serial(BN_new());
  if (!serial || BN_rand(serial.get(), bits, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1)
    return opensslError("random source failed");
  return serial;
}

Result<X509Ref> newCertificate(const BIGNUM* serial) {
  X509Ref cert = adoptX509(X509_new());
  std::unique_ptr<ASN1_INTEGER, AsnIntegerFree> asn(BN_to_ASN1_INTEGER(serial, nullptr));
  if (!cert || !asn || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      X509_set_serialNumber(cert.get(), asn.get()) != 1)
    return opensslError("out of memory");
  return cert;
}

void setValidity(X509* cert, std::time_t notBefore, std::time_t notAfter) {
  ASN1_TIME_set(X509_getm_notBefore(cert), notBefore);
  ASN1_TIME_set(X509_getm_notAfter(cert), notAfter);
}

Error setSubject(X509* cert, const std::vector<std::pair<int, std::string>>& attributes) {
  X509_NAME* name = X509_get_subject_name(cert);
  for (const auto& [nid, value] : attributes) {
    // A plain string type skips the X.500 length bounds: a host list may well pass 64 characters.
    if (X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1)
      return opensslError("cannot set subject");
  }
  return {};
}

Error addExtension(X509* cert, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
  if (!ext) return opensslError("bad extension");
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1 ? Error() : opensslError("cannot add extension");
}

Error addBasicConstraints(X509* cert, bool isCA) {
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  if (!bc) return opensslError("out of memory");
  bc->ca = isCA ? 0xFF : 0;
  int ok = X509_add1_ext_i2d(cert, NID_basic_constraints, bc, 1, X509V3_ADD_DEFAULT);
  BASIC_CONSTRAINTS_free(bc);
  return ok == 1 ? Error() : opensslError("cannot add basic constraints");
}

Error addSubjectKeyId(X509* cert, std::string_view keyId) {
  OctetStringPtr id = octets(keyId);
  if (!id || X509_add1_ext_i2d(cert, NID_subject_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return opensslError("cannot add subject key identifier");
  return {};
}

Error addAuthorityKeyId(X509* cert, std::string_view keyId) {
  if (keyId.empty()) return {};
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  if (!akid) return opensslError("out of memory");
  akid->keyid = octets(keyId).release();
  int ok = akid->keyid ? X509_add1_ext_i2d(cert, NID_authority_key_identifier, akid, 0, X509V3_ADD_DEFAULT) : 0;
  AUTHORITY_KEYID_free(akid);
  return ok == 1 ? Error() : opensslError("cannot add authority key identifier");
}

Error addSubjectAltNames(X509* cert, const SubjectAltNames& names) {
  if (names.dns.empty() && names.ips.empty()) return {};
  std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> list(GENERAL_NAMES_new());
  if (!list) return opensslError("out of memory");
  auto push = [&](int type, std::string_view bytes) {
    ASN1_STRING* value = type == GEN_DNS ? ASN1_IA5STRING_new() : ASN1_OCTET_STRING_new();
    if (!value) return false;
    GENERAL_NAME* gn = GENERAL_NAME_new();
    if (!gn || ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size())) != 1) {
      ASN1_STRING_free(value);
      GENERAL_NAME_free(gn);
      return false;
    }
    GENERAL_NAME_set0_value(gn, type, value);
    if (sk_GENERAL_NAME_push(list.get(), gn) == 0) {
      GENERAL_NAME_free(gn);
      return false;
    }
    return true;
  };
  for (const std::string& d : names.dns) {
    if (!isIA5(d)) return Error("\"" + d + "\" cannot be encoded as an IA5String");
    if (!push(GEN_DNS, d)) return opensslError("out of memory");
  }
  for (const std::string& ip : names.ips)
    if (!push(GEN_IPADD, ip)) return opensslError("out of memory");
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, list.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return opensslError("cannot add subject alternative names");
  return {};
}

std::string ipAddressBytes(std::string_view text) {
  if (auto v4 = boost::urls::parse_ipv4_address(text)) {
    auto b = v4->to_bytes();
    return std::string(b.begin(), b.end());
  }
  if (auto v6 = boost::urls::parse_ipv6_address(text)) {
    auto b = v6->to_bytes();
    if (v6->is_v4_mapped()) return std::string(b.end() - 4, b.end());
    return std::string(b.begin(), b.end());
  }
  return {};
}

std::string rsaModulusKeyId(EVP_PKEY* key) {
  BIGNUM* n = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
  BnPtr modulus(n);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

std::string subjectKeyId(X509* cert) {
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert);
  if (!id) return {};
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                     static_cast<std::size_t>(ASN1_STRING_length(id)));
}

Error signSha256(X509* cert, EVP_PKEY* issuerKey) {
  if (X509_sign(cert, issuerKey, EVP_sha256()) <= 0) return opensslError("signing failed");
  return {};
}

}  // namespace harrowbay::tls
