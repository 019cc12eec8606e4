#include "http/busy_slots.hpp"

#include <algorithm>

namespace harrowbay::http {

bool BusySlots::fits(bool local) const {
  if (total_ == 0) return true;
  if (busy_ >= total_) return false;
  return local || remoteBusy_ < total_ - std::min(reservedLocal_, total_ - 1);
}

void BusySlots::count(bool local) {
  ++busy_;
  if (!local) ++remoteBusy_;
}

void BusySlots::take(bool local, std::function<void()> start) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!fits(local)) {
      waiting_.push_back({local, std::move(start)});
      return;
    }
    count(local);
  }
  start();
}

void BusySlots::give(bool local) {
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --busy_;
    if (!local) --remoteBusy_;
    // The first waiter that fits: a remote one kept out by the local reserve lets a local one by.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [this](const Waiting& w) { return fits(w.local); });
    if (it == waiting_.end()) return;
    count(it->local);
    next = std::move(it->start);
    waiting_.erase(it);
  }
  next();  // with no lock held: it may give its slot back at once
}

}  // namespace harrowbay::http
