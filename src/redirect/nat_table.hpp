#pragma once
// The diverted connections: which server each one was meant for, and which
// listener address it was sent to instead.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "redirect/packet.hpp"

namespace harrowbay::redirect {

using Clock = std::chrono::steady_clock;

enum class NatKeying {
  // A connection is known by its local end alone, and every connection goes to
  // one listener address (WinDivert: the stack never reuses a local port).
  localEnd,
  // A connection is known by both ends, and each original destination gets a
  // loopback address of its own: Linux reuses one local port towards several
  // servers, and only the listener's own address tells its replies apart.
  fourTuple,
};

enum class NatExpiry {
  // An entry lives a fixed time from the connection's first SYN, busy or not.
  fromCreation,
  // An entry lives until its connection has been idle that long: a long
  // download keeps its way back.
  fromLastUse,
};

struct natEntry {
  IPv4 origDstIP{};
  std::uint16_t origDstPort = 0;
  IPv4 listenerIP{};  // where the connection's packets are sent
  Clock::time_point created;
};

class NatTable {
 public:
  // `sharedListenerIP` is where localEnd connections go; fourTuple ignores it.
  NatTable(NatKeying keying, IPv4 sharedListenerIP, NatExpiry expiry = NatExpiry::fromCreation);

  void setSharedListenerIP(IPv4 ip);

  // The entry of the program's connection from `local` to `remote`; a packet
  // of that connection passes `now`.
  std::optional<natEntry> find(const Endpoint& local, const Endpoint& remote, Clock::time_point now) const;
  // Tracks a new connection; the entry says which listener address it goes to.
  natEntry add(const Endpoint& local, const Endpoint& remote, Clock::time_point now);
  // The entry of the connection that a listener's packet from `listenerIP` to
  // `local` belongs to.
  std::optional<natEntry> reverse(const Endpoint& local, const IPv4& listenerIP, Clock::time_point now) const;

  // Drops entries older (or idle longer) than `lifetime`, then everything
  // when more than `flushAbove` remain.
  void expire(Clock::time_point now, Clock::duration lifetime, std::size_t flushAbove);
  std::size_t size() const;

 private:
  struct Key {
    Endpoint local;
    Endpoint remote;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const;
  };
  struct EndpointHash {
    std::size_t operator()(const Endpoint& e) const;
  };
  struct Slot {
    explicit Slot(const natEntry& e) : entry(e), lastUse(e.created.time_since_epoch().count()) {}
    natEntry entry;
    // Touched under the shared lock by every packet.
    mutable std::atomic<Clock::rep> lastUse;
  };
  struct Loopback {
    IPv4 ip{};
    std::size_t users = 0;
  };

  Key keyOf(const Endpoint& local, const Endpoint& remote) const;
  std::optional<natEntry> findLocked(const Key& key, Clock::time_point now) const;
  IPv4 claimLoopback(const Endpoint& destination);
  void releaseLoopback(const Endpoint& destination);

  const NatKeying keying_;
  const NatExpiry expiry_;
  IPv4 sharedListenerIP_;
  mutable std::shared_mutex mu_;
  std::unordered_map<Key, Slot, KeyHash> entries_;
  std::unordered_map<Endpoint, Loopback, EndpointHash> loopbackOf_;
  std::unordered_map<std::uint32_t, Endpoint> destinationOf_;  // loopback address -> destination
  std::uint32_t nextLoopback_ = 0;
};

}  // namespace harrowbay::redirect
