#include <gtest/gtest.h>

#include "redirect/windivert.hpp"

namespace harrowbay::redirect {
namespace {

TEST(WinDivertLibraryTest, MissingEntryPointsAreErrorsNotCrashes) {
  // A loadable library that exports none of the names.
  WinDivertLibrary lib;
  ASSERT_FALSE(lib.Load("libm.so.6"));
  WindivertAddress addr;
  std::vector<std::uint8_t> buf(64);
  auto opened = lib.Open("true", 0, 0, 0);
  EXPECT_FALSE(opened.ok());
  EXPECT_TRUE(opened.error());
  EXPECT_TRUE(lib.Recv(7, buf, addr).error());
  EXPECT_TRUE(lib.Send(7, buf, addr));
  EXPECT_TRUE(lib.SetParam(7, 0, 1));
  lib.Shutdown(7);
  lib.Close(7);
  lib.Unload();
}

}  // namespace
}  // namespace harrowbay::redirect
