#pragma once

namespace harrowbay::platform {

// Keeps the C allocator's per-thread pools few. With one thread per connection, glibc would
// otherwise open an arena for many of them, and each keeps the memory its bodies were freed
// into: resident memory then climbs long after the store is full. Large buffers are mapped
// on their own for the same reason.
void limitAllocatorArenas();

}  // namespace harrowbay::platform
