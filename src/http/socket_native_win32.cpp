#ifdef _WIN32
#include "http/socket_native.hpp"

#include <winsock2.h>
#include <windows.h>

#include <system_error>

namespace harrowbay::http {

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

void closeHandle(intptr_t handle) { ::closesocket(static_cast<SOCKET>(handle)); }

bool listenerReusesAddress() { return false; }

// Windows polls only sockets, so the wake-up travels over a loopback connection to ourselves.
struct Waker::Impl {
  SOCKET readEnd = INVALID_SOCKET;
  SOCKET writeEnd = INVALID_SOCKET;
};

Result<Waker> Waker::make() {
  WSADATA data;
  if (int e = ::WSAStartup(MAKEWORD(2, 2), &data); e != 0) {
    return Error("waker startup: " + std::system_category().message(e));
  }
  auto impl = std::make_unique<Impl>();
  SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  bool ok = listener != INVALID_SOCKET && ::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
            ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  if (ok) {
    impl->writeEnd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ok = impl->writeEnd != INVALID_SOCKET &&
         ::connect(impl->writeEnd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  if (ok) {
    impl->readEnd = ::accept(listener, nullptr, nullptr);
    ok = impl->readEnd != INVALID_SOCKET;
  }
  const int error = ::WSAGetLastError();
  if (listener != INVALID_SOCKET) ::closesocket(listener);
  if (!ok) {
    if (impl->writeEnd != INVALID_SOCKET) ::closesocket(impl->writeEnd);
    ::WSACleanup();
    return Error("waker socket pair: " + std::system_category().message(error));
  }
  u_long on = 1;
  ::ioctlsocket(impl->readEnd, FIONBIO, &on);
  ::ioctlsocket(impl->writeEnd, FIONBIO, &on);
  return Waker(std::move(impl));
}

Waker::Waker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Waker::Waker(Waker&& other) noexcept = default;

Waker::~Waker() {
  if (!impl_) return;
  ::closesocket(impl_->readEnd);
  ::closesocket(impl_->writeEnd);
  ::WSACleanup();
}

void Waker::wake() {
  // A full buffer already holds a wake-up; nothing is lost when this send fails.
  char c = 1;
  ::send(impl_->writeEnd, &c, 1, 0);
}

WaitResult Waker::wait(intptr_t handle, std::chrono::milliseconds limit, bool& readable) {
  readable = false;
  WSAPOLLFD p[2] = {{impl_->readEnd, POLLRDNORM, 0}, {static_cast<SOCKET>(handle), POLLRDNORM, 0}};
  const ULONG count = handle >= 0 ? 2 : 1;
  int r = ::WSAPoll(p, count, limit.count() < 0 ? -1 : static_cast<INT>(limit.count()));
  if (r == SOCKET_ERROR) return WaitResult::failed;
  if (r == 0) return WaitResult::timedOut;
  if (p[0].revents != 0) {
    char drain[64];
    while (::recv(impl_->readEnd, drain, sizeof drain, 0) > 0) {
    }
  }
  readable = count == 2 && p[1].revents != 0;
  return WaitResult::ready;
}

}  // namespace harrowbay::http
#endif
