#pragma once
// The running processes: ID and image name (file name of the executable).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace harrowbay::platform {

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string name;  // e.g. "app.exe" on Windows, "app" on Linux
  // Linux only: the command name the process gave itself, and its parent.
  std::string command;
  std::uint32_t parent = 0;
};

// One snapshot, in the system's order. Processes that vanish while it is
// taken are left out; only a snapshot that cannot be taken at all is an error.
Result<std::vector<ProcessEntry>> listProcesses();

#ifndef _WIN32
// The IDs alone, from the directory listing: cheap enough to run per new
// connection.
std::vector<std::uint32_t> listProcessIDs();
// One process; nullopt when it is gone or unreadable.
std::optional<ProcessEntry> readProcess(std::uint32_t pid);
#endif

}  // namespace harrowbay::platform
