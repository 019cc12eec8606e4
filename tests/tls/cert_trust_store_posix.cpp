#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <filesystem>

#include "tls/cert_test_support.hpp"
#include "tls/key_pool.hpp"
#include "tls/trust_check.hpp"

namespace harrowbay::tls {
namespace {

using testing::selfSigned;
using testing::TempDir;

// Points OpenSSL's default trust store at our own files for one test.
class ScopedTrustStore {
 public:
  ScopedTrustStore(const std::string& file, const std::string& dir) {
    setenv("SSL_CERT_FILE", file.c_str(), 1);
    setenv("SSL_CERT_DIR", dir.c_str(), 1);
  }
  ~ScopedTrustStore() {
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }
};

// The display name is the common name when there is one, else the organisational unit, the
// organisation; the name must appear in it exactly, case included.
TEST(TrustCheckTest, FindsTheCAByDisplayNameInBundleOrHashedDirectory) {
  PKeyRef key = testing::expectValue(generateRsaKey());
  ASSERT_TRUE(key);
  const std::string other = testing::pemOf(selfSigned(key.get(), {{NID_commonName, "Some Root"}}).get());
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> subject;
    bool trusted;
  } cases[] = {
      {"our CA", {{NID_organizationName, "Harrowbay"}, {NID_commonName, "Harrowbay CA"}}, true},
      {"an earlier CA of ours", {{NID_commonName, "Old Harrowbay CA 2019"}}, true},
      {"organisation only", {{NID_organizationName, "Harrowbay Ltd"}}, true},
      {"unit before organisation", {{NID_organizationName, "Nope"}, {NID_organizationalUnitName, "Harrowbay"}}, true},
      {"common name wins", {{NID_organizationName, "Harrowbay"}, {NID_commonName, "Other Root"}}, false},
      {"capitals only", {{NID_commonName, "HARROWBAY CA"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pem = testing::pemOf(selfSigned(key.get(), c.subject).get());
    TempDir store;
    std::filesystem::create_directories(store / "hashed");

    testing::writeFile(store / "bundle.pem", other + pem);
    {
      ScopedTrustStore s(store / "bundle.pem", store / "hashed");
      EXPECT_EQ(IsCAInstalled(), c.trusted) << "in the bundle";
    }
    testing::writeFile(store / "bundle.pem", other);
    testing::writeFile(store / "hashed/0a1b2c3d.0", pem);
    {
      ScopedTrustStore s(store / "bundle.pem", "/nonexistent:" + (store / "hashed"));
      EXPECT_EQ(IsCAInstalled(), c.trusted) << "in a hashed directory";
    }
  }
}

TEST(TrustCheckTest, OnlyHashedNamesInTheDirectoryCount) {
  PKeyRef key = testing::expectValue(generateRsaKey());
  ASSERT_TRUE(key);
  TempDir store;
  testing::writeFile(store / "harrowbay-ca.pem",
                     testing::pemOf(selfSigned(key.get(), {{NID_commonName, "Harrowbay CA"}}).get()));
  testing::writeFile(store / "0a1b2c3d.0", "not a certificate");
  ScopedTrustStore s(store / "missing.pem", store.str());
  EXPECT_FALSE(IsCAInstalled());
}

}  // namespace
}  // namespace harrowbay::tls
