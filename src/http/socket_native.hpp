#pragma once
// The few socket calls Boost.Asio does not offer for blocking sockets. Each takes the
// native handle (a file descriptor or a SOCKET) and is safe to call from any thread.
#include <chrono>
#include <cstdint>

namespace harrowbay::net {

enum class WaitResult { ready, timedOut, failed };

// Waits until the socket has bytes (or an end, or an error) to read.
WaitResult waitReadable(intptr_t handle, std::chrono::milliseconds limit);

// Non-blocking: true once the peer has closed or reset the connection.
bool peerClosed(intptr_t handle);

// Shuts both directions down, waking a read blocked in another thread.
void shutdownBoth(intptr_t handle);

// Whether a listening socket takes SO_REUSEADDR. On POSIX it only lets a restarted server
// rebind past TIME_WAIT; on Windows it would let another program take the port.
bool listenerReusesAddress();

}  // namespace harrowbay::net
