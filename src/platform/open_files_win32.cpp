#include "platform/open_files.hpp"

namespace harrowbay::platform {

// Sockets are kernel handles on Windows, with no per-process table to run out of.
std::uint64_t raiseOpenFileLimit() { return 0; }

}  // namespace harrowbay::platform
