#pragma once
// Which processes are the target program's, and which process owns a local
// TCP port: the three sources the redirector consults for a new connection.
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/processes.hpp"
#include "platform/tcp_table.hpp"
#include "redirect/packet.hpp"

namespace harrowbay::redirect {

// Drops a trailing ".exe" (exactly those lower-case letters), then lower-cases
// ASCII letters: "App.exe" -> "app", "APP.EXE" -> "app.exe".
std::string normalizeProcessName(std::string_view name);

// IDs of running processes whose image name matches `name` once both are
// normalised, in snapshot order.
Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view name);

// Linux targets in a process list: the processes whose executable or command
// name matches `name` once both are normalised, and all their descendants.
std::vector<std::uint32_t> findTargetPIDs(const std::vector<platform::ProcessEntry>& processes, std::string_view name);

// The redirector's view of the system; tests substitute their own.
class TargetSources {
 public:
  virtual ~TargetSources() = default;
  virtual Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view name) = 0;
  // Every local port's owner, for the cache.
  virtual Result<platform::PortOwners> portOwners() = 0;
  // One port's owner from the live table; 0 when unknown.
  virtual std::uint32_t lookupPID(std::uint16_t port) = 0;

  // Where sockets can be looked up by both ends (Linux), the owner of a new
  // connection is asked for directly instead of through the port table.
  virtual bool ownsBySocket() const { return false; }
  // The first of `pids` holding the TCP socket from `local` to `remote`; 0 if
  // none does or the socket is not found.
  virtual std::uint32_t socketHolder(const Endpoint& /*local*/, const Endpoint& /*remote*/,
                                     std::span<const std::uint32_t> /*pids*/) {
    return 0;
  }
  // Processes started since the last look that are targets: named `name`, or
  // children of `targets`.
  virtual std::vector<std::uint32_t> newTargets(std::string_view /*name*/, std::span<const std::uint32_t> /*targets*/) {
    return {};
  }
};

class SystemTargetSources final : public TargetSources {
 public:
  Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view name) override;
  Result<platform::PortOwners> portOwners() override;
  std::uint32_t lookupPID(std::uint16_t port) override;
};

// Port -> owner, rebuilt whole from TargetSources::portOwners and swapped in,
// so the packet path pays one short lock per lookup.
class cachedTCPTable {
 public:
  explicit cachedTCPTable(TargetSources& sources) : sources_(sources) {}

  // Keeps the previous contents when the source fails.
  void refresh();
  // 0 when the port is not cached.
  std::uint32_t lookup(std::uint16_t port) const;

 private:
  TargetSources& sources_;
  mutable std::mutex mu_;
  platform::PortOwners portPID_;
};

}  // namespace harrowbay::redirect
