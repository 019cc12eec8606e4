#include "platform/owner_only.hpp"

#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/utf16.hpp"
#include "support/wine.hpp"

namespace harrowbay::platform {
namespace {

std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  return user;
}

TEST(OwnerOnlyTest, LeavesOneProtectedEntryForTheCurrentUser) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "hb-owner-only-test.key";
  std::ofstream(file) << "secret";
  ASSERT_FALSE(restrictToOwner(narrow(file.wstring())));
  HB_SKIP_UNDER_WINE("a file's access list is accepted but not kept");

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(file.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  GetSecurityDescriptorControl(sd, &control, &revision);
  EXPECT_TRUE(control & SE_DACL_PROTECTED);
  ASSERT_NE(dacl, nullptr);
  ASSERT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  std::vector<unsigned char> user = currentUser();
  EXPECT_TRUE(EqualSid(&allowed->SidStart, reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid));
  LocalFree(sd);
  std::filesystem::remove(file);
}

TEST(OwnerOnlyTest, MissingFileIsAnError) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() / "hb-no-such-folder" / "ca.key";
  EXPECT_TRUE(restrictToOwner(narrow(file.wstring())));
}

}  // namespace
}  // namespace harrowbay::platform
