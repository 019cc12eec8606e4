#pragma once
// The running processes: ID and image name (file name of the executable).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/error.hpp"

namespace harrowbay::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // e.g. "app.exe" on Windows, "app" on Linux
};

// One snapshot, in the system's order. Processes that vanish while it is
// taken are left out; only a snapshot that cannot be taken at all is an error.
std::pair<std::vector<ProcessEntry>, Error> listProcesses();

}  // namespace harrowbay::platform
