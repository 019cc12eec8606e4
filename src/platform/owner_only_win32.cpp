#ifdef _WIN32
#include "platform/owner_only.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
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
                             DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl,
                             nullptr);
  LocalFree(acl);
  if (rc != ERROR_SUCCESS) return Error(systemErrorMessage(rc));
  return {};
}

Error replaceOwnerOnlyFile(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  const std::wstring wideTmp = widen(tmp);
  auto failed = [&](std::string_view op, DWORD code) {
    DeleteFileW(wideTmp.c_str());
    return Error(std::string(op) + " " + tmp + ": " + systemErrorMessage(code));
  };
  // Made empty and restricted first: a new file inherits its folder's list, and the data must
  // never sit under that list.
  HANDLE file = CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed("open", GetLastError());
  CloseHandle(file);
  if (Error e = restrictToOwner(tmp)) {
    DeleteFileW(wideTmp.c_str());
    return Error::wrap("restrict " + tmp, e);
  }
  file = CreateFileW(wideTmp.c_str(), GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return failed("open", GetLastError());
  for (std::size_t done = 0; done < data.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - done, 1u << 20)), wrote = 0;
    if (!WriteFile(file, data.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
      DWORD code = GetLastError();
      CloseHandle(file);
      return failed("write", code);
    }
    done += wrote;
  }
  CloseHandle(file);
  if (!MoveFileExW(wideTmp.c_str(), widen(path).c_str(), MOVEFILE_REPLACE_EXISTING))
    return failed("rename", GetLastError());
  return {};
}

}  // namespace harrowbay::platform
#endif
