#include "redirect/process.hpp"

#include <unordered_set>

#include "base/logger.hpp"
#include "platform/processes.hpp"
#include "redirect/network.hpp"

namespace harrowbay::redirect {

std::string normalizeProcessName(std::string_view name) {
  if (name.ends_with(".exe")) name.remove_suffix(4);
  return toLower(name);
}

Result<std::vector<std::uint32_t>> findPIDsByName(std::string_view name) {
  auto processes = platform::listProcesses();
  if (!processes.ok()) return processes.error();
  const std::string wanted = normalizeProcessName(name);
  std::vector<std::uint32_t> pids;
  for (const auto& p : *processes)
    if (normalizeProcessName(p.name) == wanted) pids.push_back(p.pid);
  return pids;
}

std::vector<std::uint32_t> findTargetPIDs(const std::vector<platform::ProcessEntry>& processes, std::string_view name) {
  const std::string wanted = normalizeProcessName(name);
  std::unordered_set<std::uint32_t> targets;
  for (const auto& p : processes)
    if (normalizeProcessName(p.name) == wanted || normalizeProcessName(p.command) == wanted) targets.insert(p.pid);
  // Descendants, however deep, whatever order the list is in.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : processes)
      if (!targets.contains(p.pid) && targets.contains(p.parent)) grew = targets.insert(p.pid).second;
  }
  std::vector<std::uint32_t> out;
  for (const auto& p : processes)
    if (targets.contains(p.pid)) out.push_back(p.pid);
  return out;
}

Result<std::vector<std::uint32_t>> SystemTargetSources::findPIDsByName(std::string_view name) {
  return redirect::findPIDsByName(name);
}

Result<platform::PortOwners> SystemTargetSources::portOwners() { return platform::localPortOwners(); }

std::uint32_t SystemTargetSources::lookupPID(std::uint16_t port) { return platform::livePortOwner(port); }

void cachedTCPTable::refresh() {
  auto owners = sources_.portOwners();
  if (!owners.ok()) {
    logf("[tcpTable] netstat failed: {}", owners.error().text());
    return;
  }
  std::lock_guard<std::mutex> lock(mu_);
  portPID_.swap(*owners);
}

std::uint32_t cachedTCPTable::lookup(std::uint16_t port) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = portPID_.find(port);
  return it == portPID_.end() ? 0 : it->second;
}

}  // namespace harrowbay::redirect
