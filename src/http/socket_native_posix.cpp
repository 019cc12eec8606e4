#include "http/socket_native.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

namespace harrowbay::net {

namespace {

#ifdef POLLRDHUP
constexpr short kHangup = POLLHUP | POLLERR | POLLRDHUP;
#else
constexpr short kHangup = POLLHUP | POLLERR;
#endif

}  // namespace

WaitResult waitReadable(intptr_t handle, std::chrono::milliseconds limit) {
  pollfd p{static_cast<int>(handle), POLLIN, 0};
  while (true) {
    int r = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (r > 0) return WaitResult::ready;
    if (r == 0) return WaitResult::timedOut;
    if (errno != EINTR) return WaitResult::failed;
  }
}

bool peerClosed(intptr_t handle) {
  pollfd p{static_cast<int>(handle), static_cast<short>(POLLIN | kHangup), 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  if (p.revents & (kHangup | POLLNVAL)) return true;
  // Readable without a hang-up flag: bytes waiting, or an end where POLLRDHUP is unknown.
  char c;
  ssize_t n = ::recv(static_cast<int>(handle), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

void shutdownBoth(intptr_t handle) { ::shutdown(static_cast<int>(handle), SHUT_RDWR); }

bool listenerReusesAddress() { return true; }

}  // namespace harrowbay::net
