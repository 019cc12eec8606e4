#pragma once
// RSA-2048 keys made ahead, so a TLS handshake does not wait for a key generation. One
// low-priority thread keeps a few keys ready; each key leaves the pool exactly once.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "net/error.hpp"
#include "proxy/openssl_support.hpp"

namespace harrowbay::proxy {

// A new RSA key: 2048-bit modulus, exponent 65537, from the system's cryptographic random source.
PKeyRef generateRsaKey(Error& err);

class KeyPool {
 public:
  explicit KeyPool(std::size_t capacity = 8);
  ~KeyPool();  // waits for a key generation in progress
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // A key nobody else has been given. The first call starts the filling thread, so creating a
  // pool costs nothing; when the pool is empty the key is generated on the calling thread.
  PKeyRef take(Error& err);

  std::size_t ready() const;  // keys waiting now

 private:
  void fill();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable wanted_;
  std::deque<PKeyRef> keys_;
  bool stopping_ = false;
  std::once_flag started_;
  std::thread worker_;
};

}  // namespace harrowbay::proxy
