#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <set>
#include <thread>

#include "tls/cert_test_support.hpp"
#include "tls/cert_builder.hpp"
#include "tls/host_cert.hpp"

namespace harrowbay::tls {
namespace {

using testing::expectValue;
using testing::TempDir;

// One CA for the whole file: key generation is the slow part.
class HostCertTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    ca_ = new CA;
    ::testing::internal::CaptureStdout();
    Result<CA> made = GenerateCAAt(caFilesIn(dir_->str()));
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(made.ok()) << made.error().text();
    *ca_ = *std::move(made);
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete dir_;
  }
  static const CA& ca() { return *ca_; }
  static const TempDir& dir() { return *dir_; }

  static TLSCertificate generate(std::string_view hostname) {
    return expectValue(GenerateCert(ca().caCert.get(), ca().caTLS.key.get(), hostname));
  }
  static TLSCertificate tunnel(std::string_view host) { return expectValue(signTunnelCertificate(ca(), host)); }

 private:
  static inline TempDir* dir_ = nullptr;
  static inline CA* ca_ = nullptr;
};

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;  // raw bytes
  std::vector<int> order;        // GEN_DNS / GEN_IPADD as they appear
};

AltNames altNames(X509* cert) {
  AltNames a;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
    int type = 0;
    auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(gn, &type));
    std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                      static_cast<std::size_t>(ASN1_STRING_length(value)));
    (type == GEN_DNS ? a.dns : a.ips).push_back(bytes);
    a.order.push_back(type);
  }
  GENERAL_NAMES_free(names);
  return a;
}

std::string entry(X509* cert, int nid) {
  X509_NAME* name = X509_get_subject_name(cert);
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return "<none>";
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<std::size_t>(ASN1_STRING_length(s)));
}

std::string authorityKeyId(X509* cert) {
  const ASN1_OCTET_STRING* id = X509_get0_authority_key_id(cert);
  return id ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                          static_cast<std::size_t>(ASN1_STRING_length(id)))
            : "";
}

std::string subjectKeyIdOf(X509* cert) {
  const ASN1_OCTET_STRING* id = X509_get0_subject_key_id(cert);
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(id)),
                     static_cast<std::size_t>(ASN1_STRING_length(id)));
}

long validitySeconds(X509* cert) {
  int days = 0, seconds = 0;
  ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
  return days * 86400L + seconds;
}

// Verifies the leaf against the CA as a TLS client would: chain, purpose and the name asked for.
int verifyFor(const TLSCertificate& cert, X509* root, const std::string& host) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root);
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (std::size_t i = 1; i < cert.chain.size(); ++i) sk_X509_push(untrusted, cert.chain[i].get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, cert.leaf(), untrusted);
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1) X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  int result = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return result;
}

std::string v4(unsigned char a, unsigned char b, unsigned char c, unsigned char d) {
  return std::string{static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d)};
}

TEST_F(HostCertTest, GenerateCertNamesEveryPieceDnsFirst) {
  const std::string v6 = std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01";
  struct Case {
    std::string hostname;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string verifyAs;
  } cases[] = {
      {"example.com", {"example.com"}, {}, "example.com"},
      {"10.0.0.1, example.com", {"example.com"}, {v4(10, 0, 0, 1)}, "10.0.0.1"},
      {"2001:db8::1", {}, {v6}, "2001:db8::1"},
      {"::ffff:10.1.2.3", {}, {v4(10, 1, 2, 3)}, "10.1.2.3"},
      {" a.test ,b.test,\t192.168.0.1 ", {"a.test", "b.test"}, {v4(192, 168, 0, 1)}, "b.test"},
      {"01.2.3.4", {"01.2.3.4"}, {}, ""},  // not an address: leading zeros are ambiguous
      {"fe80::1%eth0", {"fe80::1%eth0"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hostname);
    TLSCertificate cert = generate(c.hostname);
    ASSERT_EQ(cert.chain.size(), 1u);
    X509* leaf = cert.leaf();
    AltNames names = altNames(leaf);
    EXPECT_EQ(names.dns, c.dns);
    EXPECT_EQ(names.ips, c.ips);
    EXPECT_TRUE(std::is_sorted(names.order.begin(), names.order.end(),
                               [](int a, int b) { return a == GEN_DNS && b != GEN_DNS; }));
    EXPECT_EQ(entry(leaf, NID_commonName), c.hostname);
    EXPECT_EQ(entry(leaf, NID_organizationName), "Harrowbay");
    if (!c.verifyAs.empty()) {
      EXPECT_EQ(verifyFor(cert, ca().caCert.get(), c.verifyAs), X509_V_OK);
    }
  }
}

TEST_F(HostCertTest, GenerateCertProfile) {
  TLSCertificate cert = generate("example.com");
  X509* leaf = cert.leaf();
  EXPECT_EQ(X509_get_version(leaf), X509_VERSION_3);
  EXPECT_EQ(validitySeconds(leaf), (8760 + 1) * 3600L);
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER | XKU_SSL_CLIENT));
  EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_subject_key_identifier, -1), -1);
  EXPECT_EQ(authorityKeyId(leaf), subjectKeyIdOf(ca().caCert.get()));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf), X509_get_subject_name(ca().caCert.get())), 0);
  EXPECT_EQ(EVP_PKEY_get_bits(cert.key.get()), 2048);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(leaf), cert.key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(leaf), NID_sha256WithRSAEncryption);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
  int critical = 0;
  ASN1_BIT_STRING_free(static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(leaf, NID_key_usage, &critical, nullptr)));
  EXPECT_EQ(critical, 1);
}

TEST_F(HostCertTest, TunnelProfile) {
  struct Case {
    std::string host;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string commonName;
  } cases[] = {
      {"example.com", {"example.com"}, {}, "example.com"},
      {"10.0.0.1", {}, {v4(10, 0, 0, 1)}, "<none>"},
      {"::1", {}, {std::string(15, '\0') + "\x01"}, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TLSCertificate cert = tunnel(c.host);
    ASSERT_EQ(cert.chain.size(), 2u);
    EXPECT_EQ(cert.chain[1], ca().caTLS.chain[0]);
    X509* leaf = cert.leaf();
    AltNames names = altNames(leaf);
    EXPECT_EQ(names.dns, c.dns);
    EXPECT_EQ(names.ips, c.ips);
    EXPECT_EQ(entry(leaf, NID_commonName), c.commonName);
    EXPECT_EQ(entry(leaf, NID_organizationName), std::string(kTunnelOrganization));
    EXPECT_EQ(validitySeconds(leaf), (8760 + 720) * 3600L);
    EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
    int critical = 0;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(leaf, NID_basic_constraints, &critical, nullptr));
    ASSERT_NE(bc, nullptr);
    EXPECT_FALSE(bc->ca);
    EXPECT_EQ(critical, 1);
    BASIC_CONSTRAINTS_free(bc);
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr);
    EXPECT_LE(BN_num_bits(serial), 63);
    BN_free(serial);
    EXPECT_EQ(authorityKeyId(leaf), subjectKeyIdOf(ca().caCert.get()));
    EXPECT_EQ(verifyFor(cert, ca().caCert.get(), c.host), X509_V_OK);
  }
}

TEST_F(HostCertTest, NamesThatCannotBeEncodedAreRefused) {
  Result<TLSCertificate> out = GenerateCert(ca().caCert.get(), ca().caTLS.key.get(), "bücher.example");
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().text().rfind("create leaf certificate: ", 0), 0u) << out.error().text();
  EXPECT_FALSE(signTunnelCertificate(ca(), "bücher.example").ok());
}

TEST_F(HostCertTest, CommonNameKeepsALongHostList) {
  std::string many;
  for (int i = 0; i < 8; ++i) many += (i ? ", host-" : "host-") + std::to_string(i) + ".example.test";
  ASSERT_GT(many.size(), 64u);
  TLSCertificate cert = generate(many);
  EXPECT_EQ(entry(cert.leaf(), NID_commonName), many);
  EXPECT_EQ(altNames(cert.leaf()).dns.size(), 8u);
}

// Many connection threads at once, each with its own certificate: all distinct, all valid.
TEST_F(HostCertTest, ConcurrentCallsMakeDistinctValidCertificates) {
  KeyPool pool(2);
  std::vector<Result<TLSCertificate>> made(8, Error("not made"));
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < made.size(); ++i)
    threads.emplace_back([&, i] {
      made[i] = i % 2 ? signTunnelCertificate(ca(), "same.example", &pool)
                      : GenerateCert(ca().caCert.get(), ca().caTLS.key.get(), "same.example", &pool);
    });
  for (auto& t : threads) t.join();
  std::set<std::string> serials, keys;
  for (const Result<TLSCertificate>& cert : made) {
    ASSERT_TRUE(cert.ok()) << cert.error().text();
    EXPECT_EQ(verifyFor(*cert, ca().caCert.get(), "same.example"), X509_V_OK);
    BIGNUM* s = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert->leaf()), nullptr);
    char* hex = BN_bn2hex(s);
    serials.insert(hex);
    OPENSSL_free(hex);
    BN_free(s);
    keys.insert(rsaModulusKeyId(cert->key.get()));
  }
  EXPECT_EQ(serials.size(), made.size());
  EXPECT_EQ(keys.size(), made.size());
}

// A real TLS client accepts what we present, for a name, an IPv4 and an IPv6 address, and
// refuses it for a name it was not made for.
TEST_F(HostCertTest, RealClientAcceptsThePresentedCertificate) {
  if (!testing::haveOpensslTool()) GTEST_SKIP() << "openssl tool not installed";
  const std::string caFile = caFilesIn(dir().str()).cert;
  struct Case {
    std::string certFor;
    std::string check;  // s_client option naming what the client expects
    bool tunnel;
    bool accepted;
  } cases[] = {
      {"example.com", "-servername example.com -verify_hostname example.com", false, true},
      {"127.0.0.1", "-verify_ip 127.0.0.1", true, true},
      {"::1", "-verify_ip ::1", true, true},
      {"example.com, ::1", "-verify_ip ::1", false, true},
      {"example.com", "-verify_hostname other.example", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certFor + " / " + c.check);
    TLSCertificate cert = c.tunnel ? tunnel(c.certFor) : generate(c.certFor);
    testing::OneShotTlsServer server(cert);
    testing::CommandResult r =
        testing::run("openssl s_client -connect 127.0.0.1:" + std::to_string(server.port()) +
                         " -verify_return_error -CAfile \"" + caFile + "\" " + c.check + " < /dev/null",
                     dir());
    EXPECT_EQ(r.status == 0, c.accepted) << r.output;
  }
}

}  // namespace
}  // namespace harrowbay::tls
