#include "http/socket_native.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace harrowbay::http {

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

void closeHandle(intptr_t handle) { ::close(static_cast<int>(handle)); }

bool listenerReusesAddress() { return true; }

struct Waker::Impl {
  int readEnd = -1;
  int writeEnd = -1;
};

Result<Waker> Waker::make() {
  int fds[2];
  if (::pipe(fds) != 0) return Error("waker pipe: " + std::generic_category().message(errno));
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  auto impl = std::make_unique<Impl>();
  impl->readEnd = fds[0];
  impl->writeEnd = fds[1];
  return Waker(std::move(impl));
}

Waker::Waker(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Waker::Waker(Waker&& other) noexcept = default;

Waker::~Waker() {
  if (!impl_) return;
  ::close(impl_->readEnd);
  ::close(impl_->writeEnd);
}

void Waker::wake() {
  // A full pipe already holds a wake-up; nothing is lost when this write fails.
  char c = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->writeEnd, &c, 1);
}

WaitResult Waker::wait(intptr_t handle, std::chrono::milliseconds limit, bool& readable) {
  readable = false;
  pollfd p[2] = {{impl_->readEnd, POLLIN, 0}, {static_cast<int>(handle), POLLIN, 0}};
  const nfds_t count = handle >= 0 ? 2 : 1;
  int r;
  do {
    r = ::poll(p, count, limit.count() < 0 ? -1 : static_cast<int>(limit.count()));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return WaitResult::failed;
  if (r == 0) return WaitResult::timedOut;
  if (p[0].revents != 0) {
    char drain[64];
    while (::read(impl_->readEnd, drain, sizeof drain) > 0) {
    }
  }
  readable = count == 2 && p[1].revents != 0;
  return WaitResult::ready;
}

}  // namespace harrowbay::http
