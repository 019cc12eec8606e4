#include "platform/exe_dir.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace harrowbay::platform {
namespace {

TEST(ExeDir, NamesTheFolderHoldingThisTestProgram) {
  const std::string text = exeDir();
  std::filesystem::path dir(std::u8string(text.begin(), text.end()));
  ASSERT_TRUE(dir.is_absolute()) << text;
  bool found = std::filesystem::exists(dir / "test_platform") || std::filesystem::exists(dir / "test_platform.exe");
  EXPECT_TRUE(found) << text;
}

}  // namespace
}  // namespace harrowbay::platform
