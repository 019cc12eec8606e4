#ifdef _WIN32
#include "http/socket_native.hpp"

#include <winsock2.h>
#include <windows.h>

namespace harrowbay::net {

WaitResult waitReadable(intptr_t handle, std::chrono::milliseconds limit) {
  WSAPOLLFD p{static_cast<SOCKET>(handle), POLLRDNORM, 0};
  int r = ::WSAPoll(&p, 1, static_cast<INT>(limit.count()));
  if (r > 0) return WaitResult::ready;
  if (r == 0) return WaitResult::timedOut;
  return WaitResult::failed;
}

bool peerClosed(intptr_t handle) {
  WSAPOLLFD p{static_cast<SOCKET>(handle), POLLRDNORM, 0};
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return true;
  // Readable: a pending end reads as 0 bytes; a blocking peek returns at once here.
  char c;
  int n = ::recv(static_cast<SOCKET>(handle), &c, 1, MSG_PEEK);
  return n == 0 || (n == SOCKET_ERROR && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void shutdownBoth(intptr_t handle) {
  ::shutdown(static_cast<SOCKET>(handle), SD_BOTH);
  // A blocking recv in another thread is pending I/O on the handle; cancel it so it returns.
  ::CancelIoEx(reinterpret_cast<HANDLE>(handle), nullptr);
}

bool listenerReusesAddress() { return false; }

}  // namespace harrowbay::net
#endif
