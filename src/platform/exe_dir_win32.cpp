#ifdef _WIN32
#include "platform/exe_dir.hpp"

#include <windows.h>

#include <string>

namespace harrowbay::platform {

namespace {

std::string toUtf8(const std::wstring& wide) {
    if (wide.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

}  // namespace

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
    std::string dir = toUtf8(buf.substr(0, cut));
    return dir.empty() ? "." : dir;
}

char pathSeparator() { return '\\'; }

}  // namespace harrowbay::platform
#endif
