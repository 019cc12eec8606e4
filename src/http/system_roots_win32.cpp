#ifdef _WIN32
#include "http/system_roots.hpp"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <windows.h>
#include <wincrypt.h>

namespace harrowbay::http {

void trustSystemRoots(SSL_CTX* ctx) {
  X509_STORE* trusted = SSL_CTX_get_cert_store(ctx);
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  if (!root) return;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(root, cert)) != nullptr) {
    const unsigned char* der = cert->pbCertEncoded;
    if (X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded))) {
      X509_STORE_add_cert(trusted, x);
      X509_free(x);
    }
  }
  CertCloseStore(root, 0);
  // Certificates OpenSSL cannot parse are skipped; their errors must not reach a later call.
  ERR_clear_error();
}

void trustSystemRoots(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
}

}  // namespace harrowbay::http
#endif
