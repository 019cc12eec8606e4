#pragma once
// Linux target tracking by socket owner: the kernel's socket table (sock_diag)
// gives a new connection's socket by both its ends, and only the target
// processes' descriptors are searched for it. New processes are classified
// once, when a connection first finds no owner among the known targets.
#include <chrono>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "redirect/process.hpp"

namespace harrowbay::redirect {

class SocketTargetSources final : public TargetSources {
 public:
  Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view name) override;
  Result<platform::PortOwners> portOwners() override { return platform::PortOwners(); }
  std::uint32_t lookupPID(std::uint16_t) override { return 0; }

  bool ownsBySocket() const override { return true; }
  std::uint32_t socketHolder(const Endpoint& local, const Endpoint& remote,
                             std::span<const std::uint32_t> pids) override;
  std::vector<std::uint32_t> newTargets(std::string_view name, std::span<const std::uint32_t> targets) override;

 private:
  std::mutex mu_;
  // Processes already classified, by when they were first seen: a young one
  // is looked at again, as it may be between fork and exec.
  std::unordered_map<std::uint32_t, std::chrono::steady_clock::time_point> seen_;
  // The last process ID the system handed out when the list was last read:
  // while it stays the same, no process was started and the list is not read.
  std::optional<std::uint32_t> lastPid_;
};

// The inode of the IPv4 TCP socket from `local` to `remote` in this network
// namespace, nullopt when there is none.
std::optional<std::uint64_t> tcpSocketInode(const Endpoint& local, const Endpoint& remote);

// The most recently created process ID, from /proc/loadavg.
std::optional<std::uint32_t> lastCreatedPid();

// Whether process `pid` holds a descriptor of socket `inode`.
bool holdsSocket(std::uint32_t pid, std::uint64_t inode);

}  // namespace harrowbay::redirect
