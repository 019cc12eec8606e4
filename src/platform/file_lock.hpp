#pragma once
// A lock that one process at a time holds on a file, so that processes started from the same
// folder do not share what it guards. The system drops it when the holder ends, however it ends.
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace harrowbay::platform {

class FileLock {
 public:
  FileLock() = default;
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Takes the lock on `path` (UTF-8; created empty when missing) without waiting. Fails when
  // another holder has it, in this process or another.
  Error tryLock(const std::string& path);

 private:
  std::intptr_t handle_ = -1;
};

}  // namespace harrowbay::platform
