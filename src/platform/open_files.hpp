#pragma once
#include <cstdint>

namespace harrowbay::platform {

// Lifts the soft limit on open descriptors to the hard limit, as each client connection
// costs a few. Returns the limit now in force; 0 where the system sets none per process.
std::uint64_t raiseOpenFileLimit();

}  // namespace harrowbay::platform
