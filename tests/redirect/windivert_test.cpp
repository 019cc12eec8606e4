#include "redirect/windivert.hpp"

#include <gtest/gtest.h>

namespace harrowbay::redirect {
namespace {

TEST(WinDivertLibraryTest, MissingFileFailsToLoad) {
  WinDivertLibrary lib;
  const std::string path = "/nonexistent/harrowbay/WinDivert64.dll";
  Error err = lib.Load(path);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text().rfind("failed to load " + path + ": Failed to load " + path + ": ", 0), 0u) << err.text();
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.cause()->text().rfind("Failed to load " + path, 0), 0u);
}

TEST(WinDivertLibraryTest, GuardsComeBeforeAnyCall) {
  // Nothing is loaded: each of these must answer from its guard alone.
  WinDivertLibrary lib;
  WindivertAddress addr;
  std::vector<std::uint8_t> empty, buf(64);
  EXPECT_FALSE(lib.Send(7, empty, addr));
  EXPECT_FALSE(lib.SetParam(0, 0, 16384));
  EXPECT_EQ(lib.Recv(7, empty, addr).error().text(), "packet buffer is empty");
  EXPECT_EQ(lib.Recv(0, buf, addr).error().text(), "invalid WinDivert handle (0)");
  EXPECT_EQ(lib.Send(0, buf, addr).text(), "cannot send: WinDivert handle is 0");
  using namespace std::string_view_literals;
  EXPECT_EQ(lib.Open("outbound\0and tcp"sv, 0, 0, 0).error().text(), "invalid argument");
}

}  // namespace
}  // namespace harrowbay::redirect
