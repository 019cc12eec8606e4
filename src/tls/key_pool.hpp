#pragma once
// RSA-2048 keys made ahead, so a TLS handshake does not wait for a key generation. One
// low-priority thread keeps the pool full; each key leaves the pool exactly once.
//
// A pool may be kept in a file across restarts. The keys beyond the first few ready ones are
// saved there (owner-only PEM, replaced whole on every change); a key is taken out of the file
// before anybody is given it, so a crash at any moment cannot hand it out a second time. One
// process at a time uses the file; a second one started beside it keeps its keys in memory.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "base/result.hpp"
#include "platform/file_lock.hpp"
#include "tls/openssl_support.hpp"
#include "tls/rsa_key.hpp"

namespace harrowbay::tls {

class KeyPool {
 public:
  // Enough for two page loads of new hosts; about 4 KB each in memory, 1.7 KB in the file.
  static constexpr std::size_t kKeptCapacity = 64;
  // Keys held only in memory, handed out without touching the file.
  static constexpr std::size_t kHotKeys = 8;

  // In memory only.
  explicit KeyPool(std::size_t capacity = kHotKeys);
  // Kept in `file`. `never` (the CA key) is not handed out, nor left in the file, when found there.
  KeyPool(std::size_t capacity, std::string file, PKeyRef never);
  ~KeyPool();  // waits for a key generation in progress
  KeyPool(const KeyPool&) = delete;
  KeyPool& operator=(const KeyPool&) = delete;

  // Starts the pool's thread, which loads the file and then fills the pool at low priority;
  // later calls do nothing. Until then a pool costs nothing.
  void start();

  // A key nobody else has been given; starts the pool and waits for the file to be loaded.
  // When no key is ready the key is generated on the calling thread.
  Result<PKeyRef> take();

  std::size_t ready() const;  // keys waiting now, in memory and in the file

 private:
  struct Saved {
    PKeyRef key;
    std::string pem;
  };

  void run();  // the pool's thread
  void load();
  void fill();
  // Moves up to `kHotKeys` saved keys to `hot_` once the file no longer holds them.
  void claimSaved();
  // Replaces the file with the keys of `saved_` (removes it when there are none).
  Error writeSaved();
  void dropSaved();

  const std::size_t capacity_;
  const std::string file_;
  const PKeyRef never_;
  platform::FileLock fileLock_;
  mutable std::mutex mu_;
  std::condition_variable wanted_;
  std::condition_variable loadDone_;
  bool loaded_;
  std::deque<PKeyRef> hot_;
  std::deque<Saved> saved_;
  bool saving_;  // off after the file could not be written: new keys stay in memory
  bool stopping_ = false;
  std::once_flag started_;
  std::thread worker_;
};

}  // namespace harrowbay::tls
