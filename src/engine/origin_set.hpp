#pragma once
// Origins found to speak one HTTP version only, so that later requests to them go there in it at
// once instead of trying the other first. Bounded: the oldest is forgotten first.
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace harrowbay::engine {

class OriginSet {
 public:
  static constexpr std::size_t kMax = 256;

  // Without a lock: every request asks, and the set is nearly always empty.
  bool empty() const { return size_.load(std::memory_order_acquire) == 0; }

  // "scheme://host:port".
  bool contains(const std::string& origin) const {
    if (empty()) return false;
    std::lock_guard lock(mu_);
    return members_.contains(origin);
  }

  void add(const std::string& origin) {
    std::lock_guard lock(mu_);
    if (!members_.insert(origin).second) return;
    order_.push_back(origin);
    if (order_.size() > kMax) {
      members_.erase(order_.front());
      order_.pop_front();
    }
    size_.store(members_.size(), std::memory_order_release);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_set<std::string> members_;
  std::deque<std::string> order_;  // oldest first
  std::atomic<std::size_t> size_{0};
};

}  // namespace harrowbay::engine
