// The trust check and outgoing TLS against the current user's Root store. Windows asks the user
// before a root is added there, so these run only under Wine, which adds it silently.
// Windows' headers first: OpenSSL's then undo the names wincrypt.h defines for itself.
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "tls/cert_test_support.hpp"
#include "tls/key_pool.hpp"
#include "http/system_roots.hpp"
#include "tls/trust_check.hpp"
#include "support/wine.hpp"

namespace harrowbay::tls {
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

// Held by each test that changes the user's Root store. CTest runs tests in parallel
// processes, and a store committed by one process wrote back a root that another had just
// removed, leaving it trusted for every later run in that prefix.
class UserRootStoreLock {
 public:
  UserRootStoreLock() : mutex_(CreateMutexW(nullptr, FALSE, L"Local\\harrowbay-tests-user-root-store")) {
    if (mutex_) WaitForSingleObject(mutex_, INFINITE);
  }
  ~UserRootStoreLock() {
    if (!mutex_) return;
    ReleaseMutex(mutex_);
    CloseHandle(mutex_);
  }
  UserRootStoreLock(const UserRootStoreLock&) = delete;
  UserRootStoreLock& operator=(const UserRootStoreLock&) = delete;

 private:
  HANDLE mutex_;
};

TEST(WindowsTrustCheckTest, FindsTheCAByDisplayNameInTheUserRootStore) {
  if (!testsupport::runningUnderWine()) GTEST_SKIP() << "Windows asks the user before adding a root";
  UserRootStoreLock lock;
  PKeyRef key = testing::expectValue(generateRsaKey());
  ASSERT_TRUE(key);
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

// Whether a TLS client context made by trustSystemRoots accepts `cert` as a root.
bool trustedByClientContext(X509* cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  http::trustSystemRoots(ctx);
  X509_STORE_CTX* check = X509_STORE_CTX_new();
  X509_STORE_CTX_init(check, SSL_CTX_get_cert_store(ctx), cert, nullptr);
  const bool trusted = X509_verify_cert(check) == 1;
  X509_STORE_CTX_free(check);
  SSL_CTX_free(ctx);
  return trusted;
}

TEST(WindowsSystemRootsTest, TlsClientContextsTrustTheUserRootStore) {
  if (!testsupport::runningUnderWine()) GTEST_SKIP() << "Windows asks the user before adding a root";
  UserRootStoreLock lock;
  PKeyRef key = testing::expectValue(generateRsaKey());
  ASSERT_TRUE(key);
  X509Ref cert = testing::selfSigned(key.get(), {{NID_commonName, "Roots Test CA"}});
  EXPECT_FALSE(trustedByClientContext(cert.get()));
  {
    ScopedUserRoot root(cert.get());
    ASSERT_TRUE(root.added()) << GetLastError();
    EXPECT_TRUE(trustedByClientContext(cert.get()));
  }
  EXPECT_FALSE(trustedByClientContext(cert.get())) << "after removal";
}

}  // namespace
}  // namespace harrowbay::tls
