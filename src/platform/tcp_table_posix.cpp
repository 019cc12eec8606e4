#include "platform/tcp_table.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

namespace harrowbay::platform {

namespace {

namespace fs = std::filesystem;

std::optional<std::string> readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::optional<std::uint64_t> socketInode(const std::string& link) {
  // "socket:[12345]"
  constexpr std::string_view prefix = "socket:[";
  if (!link.starts_with(prefix) || !link.ends_with(']')) return std::nullopt;
  std::uint64_t inode = 0;
  for (std::size_t i = prefix.size(); i + 1 < link.size(); ++i) {
    if (link[i] < '0' || link[i] > '9') return std::nullopt;
    inode = inode * 10 + static_cast<std::uint64_t>(link[i] - '0');
  }
  return inode;
}

// Calls fn(pid, inode) for every socket descriptor of every process we may read.
template <typename Fn>
void forEachSocket(Fn fn) {
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string name = p->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::uint32_t pid = static_cast<std::uint32_t>(std::stoul(name));
    std::error_code fdEc;
    for (fs::directory_iterator fd(p->path() / "fd", fdEc), fdEnd; !fdEc && fd != fdEnd; fd.increment(fdEc)) {
      std::error_code linkEc;
      auto target = fs::read_symlink(fd->path(), linkEc);
      if (linkEc) continue;
      if (auto inode = socketInode(target.string()); inode && !fn(pid, *inode)) return;
    }
  }
}

}  // namespace

Result<PortOwners> localPortOwners() {
  auto tcp4 = readFile("/proc/net/tcp");
  if (!tcp4) return Error(std::string("read /proc/net/tcp: ") + std::strerror(errno));
  std::vector<SocketRow> rows = parseProcNetTcp(*tcp4);
  if (auto tcp6 = readFile("/proc/net/tcp6")) {
    auto more = parseProcNetTcp(*tcp6);
    rows.insert(rows.end(), more.begin(), more.end());
  }
  std::unordered_map<std::uint64_t, std::uint32_t> inodeOwner;
  forEachSocket([&](std::uint32_t pid, std::uint64_t inode) {
    inodeOwner.emplace(inode, pid);
    return true;
  });
  PortOwners owners;
  owners.reserve(128);
  for (const auto& row : rows) {
    auto it = row.inode == 0 ? inodeOwner.end() : inodeOwner.find(row.inode);
    owners[row.port] = it == inodeOwner.end() ? 0 : it->second;
  }
  return owners;
}

std::uint32_t livePortOwner(std::uint16_t port) {
  auto tcp4 = readFile("/proc/net/tcp");
  if (!tcp4) return 0;
  std::uint64_t wanted = 0;
  bool found = false;
  for (const auto& row : parseProcNetTcp(*tcp4)) {
    if (row.port == port) {
      wanted = row.inode;
      found = true;
      break;
    }
  }
  if (!found || wanted == 0) return 0;
  std::uint32_t owner = 0;
  forEachSocket([&](std::uint32_t pid, std::uint64_t inode) {
    if (inode != wanted) return true;
    owner = pid;
    return false;
  });
  return owner;
}

}  // namespace harrowbay::platform
