#pragma once
// Origins found to speak one HTTP version only, so that later requests to them go there in it at
// once instead of trying the other first. Bounded: the oldest is forgotten first.
#include <algorithm>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>

namespace harrowbay::proxy {

class OriginSet {
 public:
  static constexpr std::size_t kMax = 256;

  // "scheme://host:port".
  bool contains(const std::string& origin) const {
    std::lock_guard lock(mu_);
    return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
  }

  void add(const std::string& origin) {
    std::lock_guard lock(mu_);
    if (std::find(origins_.begin(), origins_.end(), origin) != origins_.end()) return;
    if (origins_.size() >= kMax) origins_.pop_front();
    origins_.push_back(origin);
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> origins_;
};

}  // namespace harrowbay::proxy
