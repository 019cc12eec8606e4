#pragma once
// The bounded queue between the store's listeners (many capture threads) and one event
// stream's thread. Putting never waits: a full queue drops the event.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "storage/request_record.hpp"

namespace harrowbay::web {

// An answered record, or a change of its stream log.
struct RecordEvent {
  RecordEvent(storage::RecordPtr answered, std::optional<storage::StreamChange> streamChange = std::nullopt)
      : record(std::move(answered)), change(streamChange) {}
  storage::RecordPtr record;
  std::optional<storage::StreamChange> change;
};

class RecordQueue {
 public:
  explicit RecordQueue(std::size_t capacity) : capacity_(capacity) {}

  // false when the queue was full and the event was dropped. A stream change waiting already
  // for the same record and of the same kind stands for this one too: a fast stream takes one
  // slot, not the whole queue.
  bool tryPush(RecordEvent event) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (event.change) {
        for (const RecordEvent& queued : items_) {
          if (queued.record == event.record && queued.change && sameKind(*queued.change, *event.change)) return true;
        }
      }
      if (items_.size() >= capacity_) return false;
      items_.push_back(std::move(event));
    }
    ready_.notify_one();
    return true;
  }

  // The oldest event, or nullopt when none came within `wait`.
  std::optional<RecordEvent> pop(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!ready_.wait_for(lock, wait, [this] { return !items_.empty(); })) return std::nullopt;
    auto event = std::move(items_.front());
    items_.pop_front();
    return event;
  }

 private:
  static bool sameKind(const storage::StreamChange& a, const storage::StreamChange& b) {
    return (a.What == storage::StreamChange::Kind::Body) == (b.What == storage::StreamChange::Kind::Body);
  }

  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<RecordEvent> items_;
};

}  // namespace harrowbay::web
