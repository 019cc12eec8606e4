#include "http/connection_shares.hpp"

#include <algorithm>

namespace harrowbay::http {

bool ConnectionShares::hasRoomOr(std::function<void()> whenFreed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (budget_.total == 0 || busy_ < budget_.total) return true;
  whenFreed_ = std::move(whenFreed);
  return false;
}

bool ConnectionShares::take(const std::string& peer, bool local) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (budget_.total != 0 && busy_ >= budget_.total) return false;
  if (!local) {
    std::size_t kept = std::min(budget_.reservedLocal, budget_.total);
    if (budget_.total != 0 && remoteBusy_ >= budget_.total - kept) return false;
    auto mine = perPeer_.find(peer);
    if (budget_.perPeer != 0 && mine != perPeer_.end() && mine->second >= budget_.perPeer) return false;
    ++perPeer_[peer];
    ++remoteBusy_;
  }
  ++busy_;
  return true;
}

void ConnectionShares::give(const std::string& peer, bool local) {
  std::function<void()> whenFreed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    if (!local) {
      --remoteBusy_;
      auto it = perPeer_.find(peer);
      if (it != perPeer_.end() && --it->second == 0) perPeer_.erase(it);
    }
    whenFreed.swap(whenFreed_);
  }
  if (whenFreed) whenFreed();  // with no lock held: it may take a slot at once
}

}  // namespace harrowbay::http
