#pragma once
// The few socket calls Boost.Asio does not offer for blocking sockets. Each takes the
// native handle (a file descriptor or a SOCKET) and is safe to call from any thread.
#include <chrono>
#include <cstdint>
#include <memory>

#include "base/result.hpp"

namespace harrowbay::http {

enum class WaitResult { ready, timedOut, failed };

// Waits until the socket has bytes (or an end, or an error) to read.
WaitResult waitReadable(intptr_t handle, std::chrono::milliseconds limit);

// Non-blocking: true once the peer has closed or reset the connection.
bool peerClosed(intptr_t handle);

// Shuts both directions down, waking a read blocked in another thread.
void shutdownBoth(intptr_t handle);

// Closes a socket that no Boost.Asio object owns.
void closeHandle(intptr_t handle);

// Whether a listening socket takes SO_REUSEADDR. On POSIX it only lets a restarted server
// rebind past TIME_WAIT; on Windows it would let another program take the port.
bool listenerReusesAddress();

// Lets the one thread that waits on a socket be woken by others, so it can wait for input and
// for work handed to it at once.
class Waker {
 public:
  // Fails when the system has no handles to spare.
  static Result<Waker> make();
  Waker(Waker&& other) noexcept;
  ~Waker();
  Waker& operator=(Waker&&) = delete;

  // Any thread: ends the current wait, or the next one if none is under way.
  void wake();
  // Waits until `handle` is readable (or at its end, or failed), until woken, or until `limit`
  // has passed (a negative limit waits without one). `readable` says whether the socket was.
  // A wake is used up by the wait that sees it.
  WaitResult wait(intptr_t handle, std::chrono::milliseconds limit, bool& readable);

 private:
  struct Impl;
  explicit Waker(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;  // null once moved from
};

}  // namespace harrowbay::http
