#include "tls/ca.hpp"

#include <openssl/x509v3.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/exe_dir.hpp"
#include "platform/owner_only.hpp"
#include "tls/cert_builder.hpp"
#include "tls/pem.hpp"
#include "tls/rsa_key.hpp"

namespace harrowbay::tls {
namespace {

namespace fs = std::filesystem;

fs::path nativePath(const std::string& utf8) { return fs::path(reinterpret_cast<const char8_t*>(utf8.c_str())); }

Error osError(std::string_view op, const std::string& path) {
  int code = errno;
  return Error(std::string(op) + " " + path + ": " + (code ? std::strerror(code) : "failed"));
}

Result<std::string> readWholeFile(const std::string& path) {
  std::error_code ec;
  // Streams open a directory without complaint and then read nothing.
  if (fs::is_directory(nativePath(path), ec)) return Error("read " + path + ": is a directory");
  errno = 0;
  std::ifstream in(nativePath(path), std::ios::binary);
  if (!in) return osError("open", path);
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return osError("read", path);
  return data;
}

// Written whole or reported: a half-written CA file would fail every later start.
// An owner-only file is restricted while still empty, before any secret reaches it.
Error writeWholeFile(const std::string& path, std::string_view data, bool ownerOnly) {
  errno = 0;
  std::ofstream out(nativePath(path), std::ios::binary | std::ios::trunc);
  if (!out) return osError("open", path);
  if (ownerOnly) {
    if (Error e = platform::restrictToOwner(path)) return Error::wrap("chmod " + path, e);
  }
  errno = 0;
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  if (!out) return osError("write", path);
  return {};
}

bool missing(const std::string& path) {
  std::error_code ec;
  // Only a file known to be absent counts: any other failure goes on to loading, which reports it
  // rather than overwriting a CA that may be there.
  return fs::status(nativePath(path), ec).type() == fs::file_type::not_found;
}

Result<X509Ref> createCACertificate(EVP_PKEY* key) {
  Result<BnPtr> serial = randomSerial(128);
  if (!serial.ok()) return Error::wrap("generate serial", serial.error());
  std::string keyId = rsaModulusKeyId(key);

  using std::chrono::hours;
  const std::time_t notBefore = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - hours(24));
  const std::time_t notAfter = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + hours(87600));

  Result<X509Ref> made = newCertificate(serial->get());
  if (!made.ok()) return Error::wrap("create CA certificate", made.error());
  X509* cert = made->get();
  setValidity(cert, notBefore, notAfter);
  Error err = setSubject(cert, {{NID_organizationName, "Harrowbay"}, {NID_commonName, "Harrowbay CA"}});
  if (!err && X509_set_issuer_name(cert, X509_get_subject_name(cert)) != 1) err = opensslError("cannot set issuer");
  if (!err && X509_set_pubkey(cert, key) != 1) err = opensslError("cannot set public key");
  if (!err) err = addExtension(cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!err) err = addBasicConstraints(cert, true);
  if (!err && keyId.empty()) err = Error("no RSA modulus for the key identifier");
  if (!err) err = addSubjectKeyId(cert, keyId);
  if (!err) err = signSha256(cert, key);
  if (err) return Error::wrap("create CA certificate", err);
  return made;
}

// OpenSSL works out a certificate's extensions the first time they are asked for; done here,
// before any tunnel thread signs with the CA, those threads only read them.
void cacheExtensions(X509* cert) { X509_check_purpose(cert, -1, 0); }

}  // namespace

CAFiles caFilesIn(std::string_view dir) {
  const char sep = platform::pathSeparator();
  std::string certs = std::string(dir) + sep + "certs" + sep;
  return {certs + "harrowbay-ca.pem", certs + "harrowbay-ca.key", certs + "harrowbay-key-pool.pem"};
}

const CAFiles& caFiles() {
  static const CAFiles files = caFilesIn(platform::exeDir());
  return files;
}

Result<CA> GenerateCA() {
  Result<CA> ca = GenerateCAAt(caFiles());
  if (!ca.ok()) return ca;
  ca->leafKeys = std::make_shared<KeyPool>(KeyPool::kKeptCapacity, caFiles().keyPool, ca->caTLS.key);
  if (Error e = ca->leafKeys->start()) return e;
  return ca;
}

Result<CA> GenerateCAAt(const CAFiles& files) {
  if (!missing(files.cert) && !missing(files.key)) return loadCA(files);

  Result<PKeyRef> key = generateRsaKey();
  if (!key.ok()) return Error::wrap("generate CA key", key.error());
  Result<X509Ref> made = createCACertificate(key->get());
  if (!made.ok()) return made.error();
  const std::string der = certificateDer(made->get());
  Result<X509Ref> cert = parseCertificate(der);
  if (!cert.ok()) return Error::wrap("parse CA certificate", cert.error());

  std::error_code ec;
  fs::path dir = nativePath(files.cert).parent_path();
  if (fs::create_directories(dir, ec))
    fs::permissions(dir,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    ec);
  if (Error e = writeWholeFile(files.cert, pemEncode("CERTIFICATE", der), false)) return Error::wrap("save CA cert", e);
  std::string pem = rsaKeyPem(key->get());
  Error saved = pem.empty() ? Error("cannot encode the key") : writeWholeFile(files.key, pem, true);
  if (saved) return Error::wrap("save CA key", saved);

  std::printf("[INFO] 已在 %s 生成 CA 证书\n", files.cert.c_str());
  std::printf("[INFO] 运行 install-ca.bat 安装到系统信任区后可解密 HTTPS\n");
  std::printf("[INFO] 卸载请运行 uninstall-ca.bat\n");
  std::fflush(stdout);

  cacheExtensions(cert->get());
  CA ca;
  ca.caTLS.chain = {*cert};
  ca.caTLS.key = *std::move(key);
  ca.caCert = *std::move(cert);
  return ca;
}

Result<CA> loadCA(const CAFiles& files) {
  Result<std::string> certText = readWholeFile(files.cert);
  if (!certText.ok()) return Error::wrap("read CA cert", certText.error());
  Result<std::string> keyText = readWholeFile(files.key);
  if (!keyText.ok()) return Error::wrap("read CA key", keyText.error());

  std::vector<PemBlock> keyBlocks = pemBlocks(*keyText);
  if (keyBlocks.empty()) return Error("decode CA key PEM");
  if (Result<PKeyRef> key = parsePkcs1RsaKey(keyBlocks.front().bytes); !key.ok())
    return Error::wrap("parse CA key", key.error());

  Result<TLSCertificate> pair = X509KeyPair(*certText, *keyText);
  if (!pair.ok()) return Error::wrap("load TLS key pair", pair.error());
  std::vector<PemBlock> certBlocks = pemBlocks(*certText);
  if (certBlocks.empty()) return Error::wrap("parse CA cert", Error("no PEM block"));
  Result<X509Ref> caCert = parseCertificate(certBlocks.front().bytes);
  if (!caCert.ok()) return Error::wrap("parse CA cert", caCert.error());
  cacheExtensions(caCert->get());
  CA ca;
  ca.caTLS = *std::move(pair);
  ca.caCert = *std::move(caCert);
  return ca;
}

}  // namespace harrowbay::tls
