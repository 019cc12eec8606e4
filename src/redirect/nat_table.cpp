#include "redirect/nat_table.hpp"

#include <mutex>

namespace harrowbay::redirect {

namespace {

std::uint32_t toU32(const IPv4& ip) {
  return static_cast<std::uint32_t>(ip[0]) << 24 | static_cast<std::uint32_t>(ip[1]) << 16 |
         static_cast<std::uint32_t>(ip[2]) << 8 | ip[3];
}

std::uint64_t packed(const Endpoint& e) { return std::uint64_t{toU32(e.ip)} << 16 | e.port; }

// 127.1.0.0 and up: clear of 127.0.0.1, where the system's own traffic runs.
constexpr std::uint32_t kLoopbackBase = 0x7F010000;
constexpr std::uint32_t kLoopbackCount = 0x00FF0000;

}  // namespace

std::size_t NatTable::KeyHash::operator()(const Key& k) const {
  std::uint64_t a = packed(k.local), b = packed(k.remote);
  return std::hash<std::uint64_t>()(a * 0x9E3779B97F4A7C15ull ^ b);
}

std::size_t NatTable::EndpointHash::operator()(const Endpoint& e) const {
  return std::hash<std::uint64_t>()(packed(e));
}

NatTable::NatTable(NatKeying keying, IPv4 sharedListenerIP, NatExpiry expiry)
    : keying_(keying), expiry_(expiry), sharedListenerIP_(sharedListenerIP) {}

void NatTable::setSharedListenerIP(IPv4 ip) {
  std::unique_lock lock(mu_);
  sharedListenerIP_ = ip;
}

NatTable::Key NatTable::keyOf(const Endpoint& local, const Endpoint& remote) const {
  return keying_ == NatKeying::fourTuple ? Key{local, remote} : Key{local, {}};
}

std::optional<natEntry> NatTable::findLocked(const Key& key, Clock::time_point now) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (expiry_ == NatExpiry::fromLastUse) it->second.lastUse.store(now.time_since_epoch().count());
  return it->second.entry;
}

std::optional<natEntry> NatTable::find(const Endpoint& local, const Endpoint& remote, Clock::time_point now) const {
  std::shared_lock lock(mu_);
  return findLocked(keyOf(local, remote), now);
}

std::optional<natEntry> NatTable::reverse(const Endpoint& local, const IPv4& listenerIP, Clock::time_point now) const {
  std::shared_lock lock(mu_);
  if (keying_ == NatKeying::localEnd) return findLocked(Key{local, {}}, now);
  auto it = destinationOf_.find(toU32(listenerIP));
  if (it == destinationOf_.end()) return std::nullopt;
  return findLocked(Key{local, it->second}, now);
}

natEntry NatTable::add(const Endpoint& local, const Endpoint& remote, Clock::time_point now) {
  std::unique_lock lock(mu_);
  const Key key = keyOf(local, remote);
  if (auto it = entries_.find(key); it != entries_.end()) {
    // A new SYN on a known local end: the old connection is gone.
    if (keying_ == NatKeying::fourTuple) releaseLoopback(remote);
    entries_.erase(it);
  }
  natEntry entry{remote.ip, remote.port, keying_ == NatKeying::fourTuple ? claimLoopback(remote) : sharedListenerIP_,
                 now};
  entries_.try_emplace(key, entry);
  return entry;
}

IPv4 NatTable::claimLoopback(const Endpoint& destination) {
  if (auto it = loopbackOf_.find(destination); it != loopbackOf_.end()) {
    ++it->second.users;
    return it->second.ip;
  }
  std::uint32_t address;
  do {
    address = kLoopbackBase + nextLoopback_;
    nextLoopback_ = (nextLoopback_ + 1) % kLoopbackCount;
  } while (destinationOf_.contains(address));
  IPv4 ip{static_cast<std::uint8_t>(address >> 24), static_cast<std::uint8_t>(address >> 16),
          static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
  loopbackOf_.emplace(destination, Loopback{ip, 1});
  destinationOf_.emplace(address, destination);
  return ip;
}

void NatTable::releaseLoopback(const Endpoint& destination) {
  auto it = loopbackOf_.find(destination);
  if (it == loopbackOf_.end() || --it->second.users > 0) return;
  destinationOf_.erase(toU32(it->second.ip));
  loopbackOf_.erase(it);
}

void NatTable::expire(Clock::time_point now, Clock::duration lifetime, std::size_t flushAbove) {
  std::unique_lock lock(mu_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    const Clock::time_point since = expiry_ == NatExpiry::fromLastUse
                                        ? Clock::time_point(Clock::duration(it->second.lastUse.load()))
                                        : it->second.entry.created;
    if (now - since > lifetime) {
      if (keying_ == NatKeying::fourTuple) releaseLoopback(it->first.remote);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() > flushAbove) {
    // Fresh tables, so the memory of the big ones goes back.
    decltype(entries_)().swap(entries_);
    decltype(loopbackOf_)().swap(loopbackOf_);
    decltype(destinationOf_)().swap(destinationOf_);
  }
}

std::size_t NatTable::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

}  // namespace harrowbay::redirect
