#ifdef _WIN32
#include "platform/library.hpp"

#include <windows.h>

#include "platform/utf16.hpp"

namespace harrowbay::platform {

Result<LibraryHandle> loadLibrary(const std::string& path) {
  HMODULE lib = LoadLibraryW(widen(path).c_str());
  if (lib) return reinterpret_cast<LibraryHandle>(lib);
  DWORD code = GetLastError();
  return Error("Failed to load " + path + ": " + systemErrorMessage(code));
}

void* librarySymbol(LibraryHandle library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void freeLibrary(LibraryHandle library) {
  if (library) FreeLibrary(static_cast<HMODULE>(library));
}

std::uint32_t lastSystemError() { return GetLastError(); }

void clearLastSystemError() { SetLastError(0); }

std::string systemErrorMessage(std::uint32_t code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  if (n == 0 || !buf) return "winapi error #" + std::to_string(code);
  std::wstring text(buf, n);
  LocalFree(buf);
  while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L'.' || text.back() == L' '))
    text.pop_back();
  return narrow(text);
}

}  // namespace harrowbay::platform
#endif
