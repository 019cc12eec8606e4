#include "platform/allocator.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace harrowbay::platform {

void limitAllocatorArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
#endif
}

}  // namespace harrowbay::platform
