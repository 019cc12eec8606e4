#ifdef _WIN32
#include "platform/console.hpp"

#include <windows.h>

#include <cstdio>

namespace harrowbay::platform {

void prepareConsoleOutput() {
  SetConsoleOutputCP(CP_UTF8);
  // The C runtime here treats line buffering as full buffering.
  std::setvbuf(stdout, nullptr, _IONBF, 0);
}

}  // namespace harrowbay::platform
#endif
