#pragma once
// The connection bound, shared out so that no one remote address can take it all and this
// machine's own clients always find a slot.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/http.hpp"

namespace harrowbay::http {

class ConnectionShares {
 public:
  explicit ConnectionShares(ConnectionBudget budget) : budget_(budget) {}

  // True while a slot is free. Otherwise false, and `whenFreed` runs once, on the thread that
  // gives the next slot back (only this machine's clients can fill every slot).
  bool hasRoomOr(std::function<void()> whenFreed);
  // Takes a slot for a client at `peer` (its host), or returns false when that client is over
  // its share: for remote peers, the per-peer share or what the bound leaves beside the slots
  // kept for local ones.
  bool take(const std::string& peer, bool local);
  void give(const std::string& peer, bool local);

 private:
  const ConnectionBudget budget_;
  std::mutex mutex_;
  std::function<void()> whenFreed_;
  std::size_t busy_ = 0;
  std::size_t remoteBusy_ = 0;
  std::map<std::string, std::size_t> perPeer_;  // remote peers only
};

// A slot taken from the shares, given back when the connection holding it ends.
class ConnectionSlot {
 public:
  ConnectionSlot(std::shared_ptr<ConnectionShares> shares, std::string peer, bool local)
      : shares_(std::move(shares)), peer_(std::move(peer)), local_(local) {}
  ConnectionSlot(ConnectionSlot&& other) noexcept = default;
  ConnectionSlot& operator=(ConnectionSlot&&) = delete;
  ~ConnectionSlot() {
    if (shares_) shares_->give(peer_, local_);
  }

 private:
  std::shared_ptr<ConnectionShares> shares_;
  std::string peer_;
  bool local_;
};

}  // namespace harrowbay::http
