#pragma once
// The one bounded, oldest-first list of captured exchanges, with listeners for finished
// responses. Every operation is safe from any thread; listeners run with no lock held.
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "storage/request_record.hpp"

namespace harrowbay::storage {

using RecordListener = std::function<void(const RecordPtr&)>;
using StreamListener = std::function<void(const RecordPtr&, const StreamChange&)>;

class RequestStore : public std::enable_shared_from_this<RequestStore> {
 public:
  // Appends `record` as the newest; the oldest is dropped, unannounced, when over capacity.
  // From now on the record's stream changes reach the stream listeners.
  // A null record is ignored here and by NotifyResponse.
  void Add(RecordPtr record);
  // Calls every registered response listener with `record`, in registration order, on this
  // thread. The record need not be in the store any more.
  void NotifyResponse(const RecordPtr& record);
  // Snapshot, oldest first; shares the records, copies only the handles.
  std::vector<RecordPtr> GetAll() const;
  // nullptr when no held record has this ID.
  RecordPtr GetByID(std::string_view id) const;
  // Forgets every record; listeners stay, records held elsewhere stay valid.
  void Clear();
  // Registers a response listener. The returned function unregisters it; calling it again,
  // or after the store is gone, does nothing.
  std::function<void()> OnResponse(RecordListener callback);
  // The same for changes of a stored record's stream log, called on the capturing thread.
  std::function<void()> OnStreamChange(StreamListener callback);
  std::int64_t MaxSize() const { return maxSize_; }

 private:
  friend std::shared_ptr<RequestStore> NewRequestStore(std::int64_t maxSize);
  explicit RequestStore(std::int64_t maxSize);

  // Both kinds of listener in one list: a response is announced with no change.
  using Listener = std::function<void(const RecordPtr&, const StreamChange*)>;
  // Slots share their callback, so snapshots never copy a listener's captures.
  using ListenerSlots = std::vector<std::shared_ptr<const Listener>>;

  std::function<void()> subscribe(Listener listener);
  void notify(const RecordPtr& record, const StreamChange* change);

  mutable std::shared_mutex mu_;
  std::deque<RecordPtr> requests_;
  const std::int64_t maxSize_;
  // Copied on write, so NotifyResponse takes its snapshot by copying one pointer. A slot keeps
  // its index for the store's life; unregistering only empties it.
  std::shared_ptr<const ListenerSlots> respListeners_;
};

// A store holding at most `maxSize` records; 0 or less means 1000.
std::shared_ptr<RequestStore> NewRequestStore(std::int64_t maxSize);

}  // namespace harrowbay::storage
