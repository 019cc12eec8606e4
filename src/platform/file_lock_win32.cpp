#ifdef _WIN32
#include "platform/file_lock.hpp"

#include <windows.h>

#include "platform/library.hpp"
#include "platform/utf16.hpp"

namespace harrowbay::platform {

FileLock::~FileLock() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

Error FileLock::tryLock(const std::string& path) {
  if (handle_ != -1) return Error("already locked");
  // Opened without sharing: nobody else can open the file while we hold it.
  HANDLE file = CreateFileW(widen(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return Error(code == ERROR_SHARING_VIOLATION ? path + " is held by another process"
                                                 : "lock " + path + ": " + systemErrorMessage(code));
  }
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return {};
}

}  // namespace harrowbay::platform
#endif
