#ifdef _WIN32
#include <ctime>

#include "storage/local_offset.hpp"

namespace harrowbay::storage {

int localUtcOffsetSeconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_s(&local, &secs) != 0) return 0;
  // Reading the local fields back as if they were UTC gives the offset.
  const std::time_t asUtc = _mkgmtime(&local);
  if (asUtc == static_cast<std::time_t>(-1)) return 0;
  return static_cast<int>(asUtc - secs);
}

}  // namespace harrowbay::storage
#endif  // _WIN32
