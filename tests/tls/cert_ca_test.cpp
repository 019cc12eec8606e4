#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <cctype>
#include <filesystem>

#include "tls/cert_test_support.hpp"
#include "tls/ca.hpp"
#include "tls/key_pool.hpp"

namespace harrowbay::tls {
namespace {

using testing::CommandResult;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const char* const kNotices =
    "[INFO] 已在 %s 生成 CA 证书\n"
    "[INFO] 运行 install-ca.bat 安装到系统信任区后可解密 HTTPS\n"
    "[INFO] 卸载请运行 uninstall-ca.bat\n";

std::string noticesFor(const std::string& certFile) {
  std::string n = kNotices;
  return n.replace(n.find("%s"), 2, certFile);
}

struct Generated {
  Result<CA> ca;
  std::string printed;  // what the call wrote to standard output
};

Generated generate(const CAFiles& files) {
  ::testing::internal::CaptureStdout();
  Result<CA> ca = GenerateCAAt(files);
  return {std::move(ca), ::testing::internal::GetCapturedStdout()};
}

// The CA alone, or an empty one after a failed expectation that says why.
CA made(const CAFiles& files) { return testing::expectValue(generate(files).ca); }

std::string serialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

std::string hexColons(const unsigned char* bytes, std::size_t n) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ':';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

std::string traditionalKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string pkcs8KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

class CATest : public ::testing::Test {
 protected:
  TempDir dir;
  CAFiles files = caFilesIn(dir.str());
};

TEST_F(CATest, FirstStartWritesBothFilesAndTheNotices) {
  Generated first = generate(files);
  ASSERT_TRUE(first.ca.ok()) << first.ca.error().text();
  EXPECT_EQ(first.printed, noticesFor(files.cert));
  const CA& ca = *first.ca;
  EXPECT_EQ(files.cert, (std::filesystem::path(dir.str()) / "certs" / "harrowbay-ca.pem").string());

  const std::string certPem = readFile(files.cert);
  const std::string keyPem = readFile(files.key);
  EXPECT_EQ(certPem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(keyPem.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  for (const std::string* pem : {&certPem, &keyPem}) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = pem->find('\n', start)) != std::string::npos; start = nl + 1)
      EXPECT_LE(nl - start, 64u) << "line too long";
    EXPECT_EQ(start, pem->size()) << "text must end with a line feed";
  }
#ifndef _WIN32  // Windows keeps access in a list: tests/platform/owner_only_win32_test.cpp
  namespace fs = std::filesystem;
  EXPECT_EQ(fs::status(files.key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif

  ASSERT_EQ(ca.caTLS.chain.size(), 1u);
  EXPECT_EQ(X509_cmp(ca.caTLS.leaf(), ca.caCert.get()), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(ca.caCert.get()), ca.caTLS.key.get()), 1);
}

// Read back by our own code: what a client's verifier sees.
TEST_F(CATest, CertificateProfile) {
  CA ca = made(files);
  ASSERT_TRUE(ca.caCert);
  X509* c = ca.caCert.get();

  EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  EXPECT_FALSE(BN_is_negative(serial));
  BN_free(serial);

  char subject[256];
  X509_NAME_oneline(X509_get_subject_name(c), subject, sizeof subject);
  EXPECT_STREQ(subject, "/O=Harrowbay/CN=Harrowbay CA");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);

  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(c), X509_get0_notAfter(c)), 1);
  EXPECT_EQ(days * 86400 + seconds, (87600 + 24) * 3600);

  EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(c)), 2048);
  EXPECT_EQ(X509_get_signature_nid(c), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_ext_count(c), 3);
  int critical = 0;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(c, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  EXPECT_EQ(critical, 1);
  BASIC_CONSTRAINTS_free(bc);
  ASN1_BIT_STRING* ku = static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(c, NID_key_usage, &critical, nullptr));
  EXPECT_EQ(critical, 1);
  ASN1_BIT_STRING_free(ku);
  EXPECT_EQ(X509_get_ext_by_NID(c, NID_authority_key_identifier, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(c, NID_ext_key_usage, -1), -1);
}

// Read back by an outside tool: the text form, the key identifier recomputed from the modulus it
// prints, and a verification of the self-signature.
TEST_F(CATest, OpensslToolReadsAndVerifiesIt) {
  if (!testing::haveOpensslTool()) GTEST_SKIP() << "openssl tool not installed";
  ASSERT_TRUE(made(files).caCert);

  CommandResult text = testing::run("openssl x509 -text -noout -in \"" + files.cert + "\"", dir);
  ASSERT_EQ(text.status, 0) << text.output;
  for (const char* want : {"Subject: O = Harrowbay, CN = Harrowbay CA", "Issuer: O = Harrowbay, CN = Harrowbay CA",
                           "X509v3 Key Usage: critical\n                Certificate Sign, CRL Sign",
                           "X509v3 Basic Constraints: critical\n                CA:TRUE\n", "Public-Key: (2048 bit)",
                           "Exponent: 65537", "sha256WithRSAEncryption"})
    EXPECT_NE(text.output.find(want), std::string::npos) << want << "\n" << text.output;

  CommandResult modulus = testing::run("openssl x509 -noout -modulus -in \"" + files.cert + "\"", dir);
  ASSERT_EQ(modulus.status, 0) << modulus.output;
  std::string hex = modulus.output.substr(modulus.output.find('=') + 1);
  while (!hex.empty() && std::isspace(static_cast<unsigned char>(hex.back()))) hex.pop_back();
  BIGNUM* n = nullptr;
  ASSERT_GT(BN_hex2bn(&n, hex.c_str()), 0);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(n);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  EXPECT_NE(text.output.find("X509v3 Subject Key Identifier: \n                " + hexColons(digest, sizeof digest)),
            std::string::npos)
      << text.output;

  CommandResult verify = testing::run("openssl verify -CAfile \"" + files.cert + "\" \"" + files.cert + "\"", dir);
  EXPECT_EQ(verify.status, 0) << verify.output;
  CommandResult key = testing::run("openssl rsa -check -noout -in \"" + files.key + "\"", dir);
  EXPECT_EQ(key.status, 0) << key.output;
}

TEST_F(CATest, LaterStartsLoadTheSameCAQuietly) {
  CA first = made(files);
  ASSERT_TRUE(first.caCert);
  const std::string certBefore = readFile(files.cert), keyBefore = readFile(files.key);

  Generated again = generate(files);
  EXPECT_EQ(again.printed, "");
  ASSERT_TRUE(again.ca.ok()) << again.ca.error().text();
  const CA& second = *again.ca;
  EXPECT_EQ(serialHex(second.caCert.get()), serialHex(first.caCert.get()));
  EXPECT_EQ(EVP_PKEY_eq(second.caTLS.key.get(), first.caTLS.key.get()), 1);
  EXPECT_EQ(readFile(files.cert), certBefore);
  EXPECT_EQ(readFile(files.key), keyBefore);
}

// One file alone is no CA: a new one replaces both, and says so again.
TEST_F(CATest, OneFileMissingMakesANewCA) {
  for (bool dropKey : {true, false}) {
    CA first = made(files);
    ASSERT_TRUE(first.caCert);
    std::filesystem::remove(dropKey ? files.key : files.cert);

    Generated again = generate(files);
    EXPECT_EQ(again.printed, noticesFor(files.cert));
    ASSERT_TRUE(again.ca.ok()) << again.ca.error().text();
    const CA& second = *again.ca;
    EXPECT_NE(serialHex(second.caCert.get()), serialHex(first.caCert.get()));
    EXPECT_NE(EVP_PKEY_eq(second.caTLS.key.get(), first.caTLS.key.get()), 1);
    Result<CA> reloaded = loadCA(files);
    ASSERT_TRUE(reloaded.ok()) << reloaded.error().text();
    EXPECT_EQ(serialHex(reloaded->caCert.get()), serialHex(second.caCert.get()));
    std::filesystem::remove_all(dir / "certs");
  }
}

TEST_F(CATest, EveryCertificateBlockJoinsTheChain) {
  TempDir otherDir;
  CA other = made(caFilesIn(otherDir.str()));
  ASSERT_TRUE(other.caCert);
  CA ca = made(files);
  ASSERT_TRUE(ca.caCert);
  writeFile(files.cert, readFile(files.cert) + testing::pemOf(other.caCert.get()));

  Result<CA> loaded = loadCA(files);
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  ASSERT_EQ(loaded->caTLS.chain.size(), 2u);
  EXPECT_EQ(X509_cmp(loaded->caCert.get(), ca.caCert.get()), 0);
  EXPECT_EQ(X509_cmp(loaded->caTLS.chain[0].get(), ca.caCert.get()), 0);
  EXPECT_EQ(X509_cmp(loaded->caTLS.chain[1].get(), other.caCert.get()), 0);
}

// Files that exist but do not load: the error names the step and keeps its cause, and neither
// file is touched.
TEST_F(CATest, DamagedFilesAreReportedNeverReplaced) {
  CA ca = made(files);
  ASSERT_TRUE(ca.caCert);
  const std::string goodCert = readFile(files.cert), goodKey = readFile(files.key);
  PKeyRef stranger = testing::expectValue(generateRsaKey());
  ASSERT_TRUE(stranger);

  struct Case {
    const char* name;
    std::string cert, key;
    std::string want;  // the whole text, or its beginning when it ends with ": "
  };
  const std::string notACert = "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n";
  const Case cases[] = {
      {"key file without PEM", goodCert, "not pem at all\n", "decode CA key PEM"},
      {"PKCS#8 key", goodCert, pkcs8KeyPem(ca.caTLS.key.get()), "parse CA key: "},
      {"garbage in the key block", goodCert, "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n",
       "parse CA key: "},
      {"key of another certificate", goodCert, traditionalKeyPem(stranger.get()),
       "load TLS key pair: private key does not match public key"},
      {"certificate file without blocks", "", goodKey, "load TLS key pair: "},
      {"only a key in the certificate file", goodKey, goodKey, "load TLS key pair: "},
      {"first block no certificate", notACert + goodCert, goodKey, "parse CA cert: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(files.cert, c.cert);
    writeFile(files.key, c.key);
    Generated got = generate(files);
    EXPECT_EQ(got.printed, "");
    ASSERT_FALSE(got.ca.ok());
    const Error& e = got.ca.error();
    if (c.want.back() == ' ') {
      EXPECT_EQ(e.text().rfind(c.want, 0), 0u) << e.text();
      EXPECT_GT(e.text().size(), c.want.size()) << "the cause's text is missing";
    } else {
      EXPECT_EQ(e.text(), c.want);
    }
    if (c.want != "decode CA key PEM") {
      ASSERT_NE(e.cause(), nullptr);
      EXPECT_EQ(e.text(), e.text().substr(0, e.text().find(": ")) + ": " + e.cause()->text());
    }
    EXPECT_EQ(readFile(files.cert), c.cert);
    EXPECT_EQ(readFile(files.key), c.key);
  }
}

TEST_F(CATest, UnreadableFilesAreReportedNeverReplaced) {
  std::filesystem::create_directories(files.cert);  // present, but no file to read
  writeFile(files.key, "kept");
  Generated got = generate(files);
  EXPECT_EQ(got.printed, "");
  ASSERT_FALSE(got.ca.ok());
  EXPECT_EQ(got.ca.error().text().rfind("read CA cert: ", 0), 0u) << got.ca.error().text();
  EXPECT_EQ(readFile(files.key), "kept");
}

TEST_F(CATest, UnwritableFolderIsReported) {
  writeFile(dir / "certs", "a file where the folder should be");
  Generated got = generate(files);
  EXPECT_EQ(got.printed, "");
  ASSERT_FALSE(got.ca.ok());
  EXPECT_EQ(got.ca.error().text().rfind("save CA cert: ", 0), 0u) << got.ca.error().text();
}

}  // namespace
}  // namespace harrowbay::tls
