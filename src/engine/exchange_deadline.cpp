#include "engine/exchange_deadline.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <mutex>
#include <string>

#include "http/event_loop.hpp"
#include "http/socket_native.hpp"

namespace harrowbay::engine {

// The timer waits on the event loop rather than a thread of the exchange's own. Its handler
// holds only a weak reference, so the exchange may end while the handler runs.
struct ExchangeDeadline::Watch {
  explicit Watch(Clock::time_point at) : timer(http::eventLoop(), at) {}
  ~Watch() { timer.cancel(); }

  boost::asio::steady_timer timer;
  std::mutex mu;
  intptr_t socket = -1;  // the watched connection's
  bool fired = false;
};

ExchangeDeadline::ExchangeDeadline(std::chrono::milliseconds limit)
    : limit_(std::max(limit, std::chrono::milliseconds(0))), at_(Clock::now() + limit_) {}

ExchangeDeadline::~ExchangeDeadline() { unwatch(); }

std::chrono::milliseconds ExchangeDeadline::left() const {
  if (!limited()) return std::chrono::milliseconds(0);
  return std::max(std::chrono::milliseconds(1), std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()));
}

Error ExchangeDeadline::timedOut() const {
  const auto ms = limit_.count();
  return Error("exchange timed out after " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms"));
}

ExchangeDeadline::Watching ExchangeDeadline::watch(const http::Conn& conn) {
  if (!limited()) return Watching(*this);
  if (!watch_) {
    watch_ = std::make_shared<Watch>(at_);
    watch_->timer.async_wait([weak = std::weak_ptr<Watch>(watch_)](const boost::system::error_code& ec) {
      std::shared_ptr<Watch> w = weak.lock();
      if (ec || !w) return;
      std::lock_guard lock(w->mu);
      if (w->socket < 0) return;
      http::shutdownBoth(w->socket);
      w->fired = true;
    });
  }
  std::lock_guard lock(watch_->mu);
  watch_->socket = conn.nativeHandle();
  if (Clock::now() >= at_) {  // the timer may have come and gone while nothing was watched
    http::shutdownBoth(watch_->socket);
    watch_->fired = true;
  }
  return Watching(*this);
}

void ExchangeDeadline::unwatch() {
  if (!watch_) return;
  std::lock_guard lock(watch_->mu);
  watch_->socket = -1;
}

bool ExchangeDeadline::cutShort() const {
  if (!watch_) return false;
  std::lock_guard lock(watch_->mu);
  return watch_->fired;
}

}  // namespace harrowbay::engine
