#include "platform/allocator.hpp"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace harrowbay::platform {

void limitAllocatorArenas() {
#ifdef __GLIBC__
  mallopt(M_ARENA_MAX, 2);
  // A fixed threshold keeps large buffers (bodies, their JSON for the console) in mappings of
  // their own, which go back to the system when freed; the adaptive one would move them into
  // the heap.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace harrowbay::platform
