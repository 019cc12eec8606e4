#pragma once
// The bounded queue between the store's listener (many capture threads) and one event
// stream's thread. Putting never waits: a full queue drops the record.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

#include "storage/request_record.hpp"

namespace harrowbay::web {

class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  // false when the queue was full and the record was dropped.
  bool tryPush(storage::RecordPtr record) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(record));
    }
    ready_.notify_one();
    return true;
  }

  // The oldest record, or nullptr when none came within `wait`.
  storage::RecordPtr pop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ready_.wait_for(lock, wait, [this] { return !items_.empty(); })) return nullptr;
    auto record = std::move(items_.front());
    items_.pop_front();
    return record;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<storage::RecordPtr> items_;
};

}  // namespace harrowbay::web
