// The trust check against the current user's Root store. Windows asks the user before a root
// is added there, so this runs only under Wine, which adds it silently.
// Windows' headers first: OpenSSL's then undo the names wincrypt.h defines for itself.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "cert_test_support.hpp"
#include "proxy/key_pool.hpp"
#include "proxy/trust_check.hpp"
#include "support/wine.hpp"

namespace harrowbay::proxy {
namespace {

// Adds a certificate to the current user's Root store for the life of the object.
class ScopedUserRoot {
 public:
  explicit ScopedUserRoot(X509* cert) {
    unsigned char* der = nullptr;
    int n = i2d_X509(cert, &der);
    store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"Root");
    if (store_ && n > 0 &&
        CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der, static_cast<DWORD>(n),
                                         CERT_STORE_ADD_REPLACE_EXISTING, &added_))
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);  // else other opens miss it
    OPENSSL_free(der);
  }
  ~ScopedUserRoot() {
    if (added_) {
      CertDeleteCertificateFromStore(added_);  // frees the context too
      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
    }
    if (store_) CertCloseStore(store_, 0);
  }
  bool added() const { return added_ != nullptr; }

 private:
  HCERTSTORE store_ = nullptr;
  PCCERT_CONTEXT added_ = nullptr;
};

TEST(WindowsTrustCheckTest, FindsTheCAByDisplayNameInTheUserRootStore) {
  if (!testsupport::runningUnderWine()) GTEST_SKIP() << "Windows asks the user before adding a root";
  Error err;
  PKeyRef key = generateRsaKey(err);
  ASSERT_TRUE(key) << err.text();
  ASSERT_FALSE(IsCAInstalled()) << "a Harrowbay root is already trusted here";
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> subject;
    bool trusted;
  } cases[] = {
      {"our CA", {{NID_organizationName, "Harrowbay"}, {NID_commonName, "Harrowbay CA"}}, true},
      {"organisation only", {{NID_organizationName, "Harrowbay Ltd"}}, true},
      {"common name wins", {{NID_organizationName, "Harrowbay"}, {NID_commonName, "Other Root"}}, false},
      {"capitals only", {{NID_commonName, "HARROWBAY CA"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    X509Ref cert = testing::selfSigned(key.get(), c.subject);
    {
      ScopedUserRoot root(cert.get());
      ASSERT_TRUE(root.added()) << GetLastError();
      EXPECT_EQ(IsCAInstalled(), c.trusted);
    }
    EXPECT_FALSE(IsCAInstalled()) << "after removal";
  }
}

}  // namespace
}  // namespace harrowbay::proxy
