#ifdef _WIN32
#include "platform/allocator.hpp"

namespace harrowbay::platform {

// The Windows heap returns freed memory to one shared heap; there is nothing to limit.
void limitAllocatorArenas() {}

}  // namespace harrowbay::platform
#endif
