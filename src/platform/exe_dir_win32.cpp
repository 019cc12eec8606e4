#ifdef _WIN32
#include "platform/exe_dir.hpp"

#include <windows.h>

#include <string>

#include "platform/utf16.hpp"

namespace harrowbay::platform {

std::string exeDir() {
  // Long paths can exceed MAX_PATH; grow until the name fits.
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return ".";
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    if (buf.size() >= 32768) return ".";
    buf.resize(buf.size() * 2);
  }
  auto cut = buf.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return ".";
  std::string dir = narrow(std::wstring_view(buf).substr(0, cut));
  return dir.empty() ? "." : dir;
}

char pathSeparator() { return '\\'; }

}  // namespace harrowbay::platform
#endif
