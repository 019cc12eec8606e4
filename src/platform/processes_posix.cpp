#include "platform/processes.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace harrowbay::platform {

namespace {

namespace fs = std::filesystem;

bool parsePid(const std::string& s, std::uint32_t& pid) {
  if (s.empty() || s.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFu) return false;
  pid = static_cast<std::uint32_t>(v);
  return true;
}

// The executable's file name; comm (cut to 15 bytes by the kernel) only when
// the exe link is not readable, as for other users' processes.
std::string imageName(const fs::path& dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (!ec && !exe.empty()) {
    std::string name = exe.filename().string();
    const std::string deleted = " (deleted)";
    if (name.size() > deleted.size() && name.ends_with(deleted))
      name.resize(name.size() - deleted.size());
    return name;
  }
  std::ifstream comm(dir / "comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

}  // namespace

std::pair<std::vector<ProcessEntry>, Error> listProcesses() {
  std::error_code ec;
  fs::directory_iterator it("/proc", ec);
  if (ec) return {{}, Error("list processes: " + ec.message())};
  std::vector<ProcessEntry> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    ProcessEntry e;
    if (!parsePid(it->path().filename().string(), e.pid)) continue;
    e.name = imageName(it->path());
    if (!e.name.empty()) out.push_back(std::move(e));
  }
  return {std::move(out), Error()};
}

}  // namespace harrowbay::platform
