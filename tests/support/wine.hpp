#pragma once
// The Windows test programs also run under Wine on Linux, where a few system facilities answer
// differently from Windows; tests that cannot hold there skip with the reason.
#ifdef _WIN32
#include <windows.h>

namespace harrowbay::testsupport {

inline bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace harrowbay::testsupport

// Skips the rest of the test under Wine, naming what Wine does differently.
#define HB_SKIP_UNDER_WINE(reason)                                                        \
  do {                                                                                    \
    if (::harrowbay::testsupport::runningUnderWine()) GTEST_SKIP() << "Wine: " << reason; \
  } while (0)
#endif
