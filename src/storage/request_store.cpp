#include "storage/request_store.hpp"

#include <mutex>
#include <utility>

namespace harrowbay::storage {

namespace {
constexpr std::int64_t kDefaultMaxSize = 1000;
}

RequestStore::RequestStore(std::int64_t maxSize)
    : maxSize_(maxSize > 0 ? maxSize : kDefaultMaxSize), respListeners_(std::make_shared<const ListenerSlots>()) {}

std::shared_ptr<RequestStore> NewRequestStore(std::int64_t maxSize) {
  return std::shared_ptr<RequestStore>(new RequestStore(maxSize));
}

// Whatever a write drops is declared before the lock so that it is destroyed after the lock
// is released: the last owner of a record frees megabytes of bodies, and a listener's
// captures may call back into the store.

void RequestStore::Add(RecordPtr record) {
  if (!record) return;  // readers dereference every held record
  record->Stream.watch(
      [weakStore = weak_from_this(), weakRecord = std::weak_ptr<RequestRecord>(record)](const StreamChange& change) {
        auto store = weakStore.lock();
        auto changed = weakRecord.lock();
        if (store && changed) store->notify(changed, &change);
      });
  RecordPtr evicted;
  std::unique_lock lock(mu_);
  requests_.push_back(std::move(record));
  if (static_cast<std::int64_t>(requests_.size()) > maxSize_) {
    evicted = std::move(requests_.front());
    requests_.pop_front();
  }
}

void RequestStore::NotifyResponse(const RecordPtr& record) {
  if (record) notify(record, nullptr);
}

void RequestStore::notify(const RecordPtr& record, const StreamChange* change) {
  std::shared_ptr<const ListenerSlots> listeners;
  {
    std::shared_lock lock(mu_);
    listeners = respListeners_;
  }
  for (const auto& listener : *listeners) {
    if (listener) (*listener)(record, change);
  }
}

std::vector<RecordPtr> RequestStore::GetAll() const {
  std::shared_lock lock(mu_);
  return {requests_.begin(), requests_.end()};
}

RecordPtr RequestStore::GetByID(std::string_view id) const {
  std::shared_lock lock(mu_);
  for (const auto& r : requests_) {
    if (r->ID == id) return r;
  }
  return nullptr;
}

void RequestStore::Clear() {
  std::deque<RecordPtr> dropped;
  std::unique_lock lock(mu_);
  dropped.swap(requests_);
}

std::function<void()> RequestStore::OnResponse(RecordListener callback) {
  return subscribe([callback = std::move(callback)](const RecordPtr& record, const StreamChange* change) {
    if (!change) callback(record);
  });
}

std::function<void()> RequestStore::OnStreamChange(StreamListener callback) {
  return subscribe([callback = std::move(callback)](const RecordPtr& record, const StreamChange* change) {
    if (change) callback(record, *change);
  });
}

std::function<void()> RequestStore::subscribe(Listener callback) {
  auto listener = std::make_shared<const Listener>(std::move(callback));
  std::shared_ptr<const ListenerSlots> previous;
  std::unique_lock lock(mu_);
  auto next = std::make_shared<ListenerSlots>(*respListeners_);
  const std::size_t slot = next->size();
  next->push_back(std::move(listener));
  previous = std::exchange(respListeners_, std::move(next));
  return [weak = weak_from_this(), slot] {
    auto store = weak.lock();
    if (!store) return;
    std::shared_ptr<const ListenerSlots> replaced;
    std::unique_lock storeLock(store->mu_);
    if (!(*store->respListeners_)[slot]) return;
    auto remaining = std::make_shared<ListenerSlots>(*store->respListeners_);
    (*remaining)[slot].reset();
    replaced = std::exchange(store->respListeners_, std::move(remaining));
  };
}

}  // namespace harrowbay::storage
