#include <gtest/gtest.h>

#include <algorithm>

#include "tls/ca.hpp"
#include "tls/trust_check.hpp"

namespace harrowbay::tls {
namespace {

TEST(InstallGuideTest, NamesTheCertificateFile) {
  const std::string guide = installCertGuideFor("C:\\tools\\certs\\harrowbay-ca.pem");
  EXPECT_NE(guide.find("\n  4. 浏览到 C:\\tools\\certs\\harrowbay-ca.pem\n  5. 完成向导\n"), std::string::npos);
  EXPECT_EQ(guide.rfind("=== CA 证书安装 ===\n\n", 0), 0u);
  EXPECT_EQ(std::count(guide.begin(), guide.end(), '\n'), 16);
  EXPECT_TRUE(guide.ends_with("\n\n安装后即时生效，无需重启。\n"));
  EXPECT_NE(InstallCertGuide().find(caCertFile() + "\n"), std::string::npos);
}

}  // namespace
}  // namespace harrowbay::tls
