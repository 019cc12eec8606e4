#include "platform/exe_dir.hpp"

#include <system_error>
#include <filesystem>

namespace harrowbay::platform {

std::string exeDir() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return ".";
  std::string dir = exe.parent_path().string();
  return dir.empty() ? "." : dir;
}

char pathSeparator() { return '/'; }

}  // namespace harrowbay::platform
