#ifdef _WIN32
#include "platform/owner_only.hpp"

#include <windows.h>
#include <aclapi.h>

#include <vector>

#include "platform/library.hpp"
#include "platform/utf16.hpp"

namespace harrowbay::platform {

Error restrictToOwner(const std::string& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return Error(systemErrorMessage(GetLastError()));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool gotUser = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  const DWORD userErr = GetLastError();
  CloseHandle(token);
  if (!gotUser) return Error(systemErrorMessage(userErr));

  EXPLICIT_ACCESSW entry{};
  entry.grfAccessPermissions = FILE_ALL_ACCESS;
  entry.grfAccessMode = SET_ACCESS;
  entry.grfInheritance = NO_INHERITANCE;
  entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  entry.Trustee.TrusteeType = TRUSTEE_IS_USER;
  entry.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  PACL acl = nullptr;
  DWORD rc = SetEntriesInAclW(1, &entry, nullptr, &acl);
  if (rc != ERROR_SUCCESS) return Error(systemErrorMessage(rc));
  std::wstring wide = widen(path);
  // Protected: the folder's entries no longer flow in.
  rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT,
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, acl, nullptr);
  LocalFree(acl);
  if (rc != ERROR_SUCCESS) return Error(systemErrorMessage(rc));
  return {};
}

}  // namespace harrowbay::platform
#endif
