#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tls/openssl_support.hpp"
#include "tls/trust_check.hpp"

namespace harrowbay::tls {
namespace {

std::string setting(const char* envName, const char* builtIn) {
  const char* v = std::getenv(envName);
  return v && *v ? v : builtIn;
}

// What Windows shows as a certificate's simple display name: the first common name, else
// organisational unit, organisation, e-mail address.
std::string simpleDisplayName(X509* cert) {
  X509_NAME* subject = X509_get_subject_name(cert);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    int at = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (at < 0) continue;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n < 0) continue;
    std::string name(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(n));
    OPENSSL_free(utf8);
    return name;
  }
  return {};
}

bool fileHoldsCA(const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  bool found = false;
  while (bio && !found) {
    X509Ref cert = adoptX509(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    found = simpleDisplayName(cert.get()).find(kTrustedCAName) != std::string::npos;
  }
  ERR_clear_error();
  return found;
}

// OpenSSL's lookup directory names each certificate by subject hash: 8 hex digits, '.', a number.
bool isHashedName(const std::string& name) {
  if (name.size() < 10 || name[8] != '.') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = i < 8 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : i == 8 || std::isdigit(static_cast<unsigned char>(c)) != 0;
    if (!ok) return false;
  }
  return true;
}

bool dirHoldsCA(const std::string& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (isHashedName(name) && fileHoldsCA(it->path().string())) return true;
  }
  return false;
}

}  // namespace

bool IsCAInstalled() {
  if (fileHoldsCA(setting(X509_get_default_cert_file_env(), X509_get_default_cert_file()))) return true;
  const std::string dirs = setting(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    if (colon > start && dirHoldsCA(dirs.substr(start, colon - start))) return true;
    start = colon + 1;
  }
  return false;
}

}  // namespace harrowbay::tls
