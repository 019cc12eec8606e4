#include "proxy/key_pool.hpp"

#include <openssl/rsa.h>

#include "proxy/key_pool_thread.hpp"

namespace harrowbay::proxy {

PKeyRef generateRsaKey(Error& err) {
  PKeyRef key = adoptPKey(EVP_RSA_gen(2048));
  if (!key) err = opensslError("RSA key generation failed");
  return key;
}

KeyPool::KeyPool(std::size_t capacity) : capacity_(capacity) {}

KeyPool::~KeyPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wanted_.notify_all();
  if (worker_.joinable()) worker_.join();
}

PKeyRef KeyPool::take(Error& err) {
  if (capacity_ > 0) std::call_once(started_, [this] { worker_ = std::thread([this] { fill(); }); });
  {
    std::lock_guard lock(mu_);
    if (!keys_.empty()) {
      PKeyRef key = std::move(keys_.front());
      keys_.pop_front();
      wanted_.notify_one();
      return key;
    }
  }
  wanted_.notify_one();
  return generateRsaKey(err);
}

std::size_t KeyPool::ready() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void KeyPool::fill() {
  lowerCurrentThreadPriority();
  std::unique_lock lock(mu_);
  for (;;) {
    wanted_.wait(lock, [this] { return stopping_ || keys_.size() < capacity_; });
    if (stopping_) return;
    lock.unlock();
    Error err;
    PKeyRef key = generateRsaKey(err);
    // A failing random source fails the callers' own generation too, and they report it.
    if (!key) return;
    lock.lock();
    keys_.push_back(std::move(key));
  }
}

}  // namespace harrowbay::proxy
