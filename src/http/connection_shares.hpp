#pragma once
// The connection bound, shared out so that no one remote address can take it all and this
// machine's own clients always find a slot.
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "http/http.hpp"

namespace harrowbay::net {

class ConnectionShares {
 public:
  explicit ConnectionShares(ConnectionBudget budget) : budget_(budget) {}

  // Blocks while every slot is busy; only this machine's clients can get that far.
  void waitForRoom();
  // Takes a slot for a client at `peer` (its host), or returns false when that client is over
  // its share: for remote peers, the per-peer share or what the bound leaves beside the slots
  // kept for local ones.
  bool take(const std::string& peer, bool local);
  void give(const std::string& peer, bool local);

 private:
  const ConnectionBudget budget_;
  std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t busy_ = 0;
  std::size_t remoteBusy_ = 0;
  std::map<std::string, std::size_t> perPeer_;  // remote peers only
};

}  // namespace harrowbay::net
