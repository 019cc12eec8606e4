#include "platform/processes.hpp"

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <sstream>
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

// The executable's file name; empty when the exe link is not readable, as for
// other users' processes and kernel threads.
std::string exeName(const fs::path& dir) {
  std::error_code ec;
  fs::path exe = fs::read_symlink(dir / "exe", ec);
  if (ec || exe.empty()) return {};
  std::string name = exe.filename().string();
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.ends_with(deleted)) name.resize(name.size() - deleted.size());
  return name;
}

// "pid (comm) state ppid ...": comm may itself hold spaces and parentheses.
bool readStat(const fs::path& dir, std::string& command, std::uint32_t& parent) {
  std::ifstream in(dir / "stat");
  std::stringstream text;
  text << in.rdbuf();
  const std::string stat = text.str();
  std::size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  command = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::uint64_t ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<std::uint32_t>(ppid);
  return true;
}

}  // namespace

std::vector<std::uint32_t> listProcessIDs() {
  std::vector<std::uint32_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* e = readdir(proc)) {
    std::uint32_t pid;
    if (parsePid(e->d_name, pid)) out.push_back(pid);
  }
  closedir(proc);
  return out;
}

std::optional<ProcessEntry> readProcess(std::uint32_t pid) {
  const fs::path dir = fs::path("/proc") / std::to_string(pid);
  ProcessEntry e;
  e.pid = pid;
  if (!readStat(dir, e.command, e.parent)) return std::nullopt;
  e.name = exeName(dir);
  // The kernel cuts the command name to 15 bytes; it stands in for the
  // executable only when that cannot be read.
  if (e.name.empty()) e.name = e.command;
  if (e.name.empty()) return std::nullopt;
  return e;
}

Result<std::vector<ProcessEntry>> listProcesses() {
  std::error_code ec;
  fs::directory_iterator probe("/proc", ec);
  if (ec) return Error("list processes: " + ec.message());
  std::vector<ProcessEntry> out;
  for (std::uint32_t pid : listProcessIDs())
    if (auto e = readProcess(pid)) out.push_back(std::move(*e));
  return out;
}

}  // namespace harrowbay::platform
