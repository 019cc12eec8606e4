#pragma once
// UTF-8 <-> UTF-16 for the wide-character Windows calls.
#ifdef _WIN32
#include <string>
#include <string_view>

namespace harrowbay::platform {

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

}  // namespace harrowbay::platform
#endif
