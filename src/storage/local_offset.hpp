#pragma once
// The local time zone's offset from UTC, which the platform's time zone rules give.
#include <chrono>

namespace harrowbay::storage {

// Seconds east of UTC in the local zone at moment `t` (daylight saving included).
int localUtcOffsetSeconds(std::chrono::system_clock::time_point t);

}  // namespace harrowbay::storage
