#include "storage/local_offset.hpp"

#include <ctime>

namespace harrowbay::storage {

int localUtcOffsetSeconds(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return static_cast<int>(local.tm_gmtoff);
}

}  // namespace harrowbay::storage
