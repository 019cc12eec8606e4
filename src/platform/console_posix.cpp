#include "platform/console.hpp"

#include <cstdio>

namespace harrowbay::platform {

void prepareConsoleOutput() { std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ); }

}  // namespace harrowbay::platform
