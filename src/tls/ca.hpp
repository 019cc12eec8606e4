#pragma once
// The local certificate authority: a self-signed RSA certificate and its key, kept as two PEM
// files in the "certs" folder beside the executable, made on the first start and loaded after.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "tls/key_pool.hpp"
#include "tls/tls_certificate.hpp"

namespace harrowbay::tls {

struct CAFiles {
  std::string cert;     // <dir>/certs/harrowbay-ca.pem
  std::string key;      // <dir>/certs/harrowbay-ca.key
  std::string keyPool;  // <dir>/certs/harrowbay-key-pool.pem: keys for host certificates, never the CA key
};

// The two files under `dir`, joined with the system's path separator.
CAFiles caFilesIn(std::string_view dir);
// The files beside the running executable, found once.
const CAFiles& caFiles();
inline const std::string& caCertFile() { return caFiles().cert; }

// Made once at start-up and only read afterwards, by any number of threads.
struct CA {
  TLSCertificate caTLS;  // every certificate of the file (one after creation), and the CA key
  X509Ref caCert;        // the first certificate of the file: the issuer of host certificates
  // Keys for the host certificates, kept beside the CA files; absent when the CA was made by
  // GenerateCAAt, whose callers bring their own.
  std::shared_ptr<KeyPool> leafKeys;
};

// Loads the CA when both files exist, else creates and saves a new one and prints where.
// A CA whose files exist but do not load is never replaced: the error is returned.
// GenerateCA also opens the key pool kept beside the files and starts filling it.
Result<CA> GenerateCA();
Result<CA> GenerateCAAt(const CAFiles& files);

Result<CA> loadCA(const CAFiles& files);

}  // namespace harrowbay::tls
