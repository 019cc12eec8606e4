#include <gtest/gtest.h>
#include <windows.h>

#include "platform/library.hpp"
#include "platform/exe_dir.hpp"
#include "redirect/windivert.hpp"

namespace harrowbay::redirect {
namespace {

TEST(WinDivertLibraryTest, MissingLibraryIsTheSystemsModuleNotFoundError) {
  WinDivertLibrary lib;
  const std::string path = platform::exeDir() + "\\WinDivert64.dll";
  Error err = lib.Load(path);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find("failed to load " + path), std::string::npos) << err.text();
  EXPECT_NE(err.text().find(platform::systemErrorMessage(ERROR_MOD_NOT_FOUND)), std::string::npos) << err.text();
}

TEST(WinDivertLibraryTest, MissingEntryPointsAreErrorsNotCrashes) {
  // A loadable library that exports none of the names.
  WinDivertLibrary lib;
  ASSERT_FALSE(lib.Load("kernel32.dll"));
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
