#include "app/banner.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace harrowbay::app {
namespace {

// Columns of UTF-8 text whose characters are all one column wide (box drawing, ASCII).
size_t columns(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(Banner, BoxIsFiftyColumnsInside) {
  const std::string text = bannerText();
  ASSERT_EQ(text.substr(text.size() - 2), "\n\n");
  auto l = lines(text);
  ASSERT_EQ(l.size(), 6u);
  std::string rule;
  for (int i = 0; i < 50; ++i) rule += "═";
  EXPECT_EQ(l[0], "╔" + rule + "╗");
  EXPECT_EQ(l[1], "║           Harrowbay v1.0.0                       ║");
  EXPECT_EQ(l[2], "║         HTTP/HTTPS Packet Capture Tool           ║");
  EXPECT_EQ(l[3], "║" + std::string(50, ' ') + "║");
  EXPECT_EQ(l[4], "╚" + rule + "╝");
  EXPECT_EQ(l[5], "");
  for (int i = 0; i < 5; ++i) EXPECT_EQ(columns(l[i]), 52u) << l[i];
}

TEST(Banner, RedirectWarningBetweenTwoRules) {
  auto l = lines(redirectWarningText());
  ASSERT_EQ(l.size(), 5u);
  std::string rule;
  for (int i = 0; i < 55; ++i) rule += "═";
  EXPECT_EQ(l[0], rule);
  EXPECT_EQ(l[1], "⚠  进程流量重定向会解密目标程序的所有 HTTPS 流量。");
  EXPECT_EQ(l[2], "   请确保您有权监控该程序的网络通信。");
  EXPECT_EQ(l[3], "   仅用于调试您自己开发的程序。");
  EXPECT_EQ(l[4], rule);
}

}  // namespace
}  // namespace harrowbay::app
