#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "net/http.hpp"
#include "net/logger.hpp"

namespace harrowbay::net {

namespace {

constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{1000};

// Go's duration text for the retry pauses: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000 + 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// The connections being served. A slot is taken before accepting, so past the limit the
// clients wait in the listen backlog rather than costing a thread and descriptors each.
class ConnectionSlots {
 public:
  explicit ConnectionSlots(std::size_t limit) : limit_(limit) {}

  void take() {
    std::unique_lock<std::mutex> lock(mutex_);
    freed_.wait(lock, [&] { return limit_ == 0 || busy_ < limit_; });
    ++busy_;
  }
  void give() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --busy_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  const std::size_t limit_;
  std::size_t busy_ = 0;
};

// Gives a taken slot back on every path: after serving, or when the thread never started.
class SlotHold {
 public:
  explicit SlotHold(std::shared_ptr<ConnectionSlots> slots) : slots_(std::move(slots)) {}
  SlotHold(SlotHold&& other) noexcept = default;
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() {
    if (slots_) slots_->give();
  }

 private:
  std::shared_ptr<ConnectionSlots> slots_;
};

}  // namespace

void serveStream(ServerStream& stream, const Handler& handler) {
  Request req;
  try {
    while (true) {
      Error err;
      if (!stream.readRequest(req, err)) {
        if (err && stream.errorStatus() != 0) stream.writeError(stream.errorStatus(), err.text());
        return;
      }
      handler(stream.responseWriter(req), req);
      if (!stream.finishResponse()) return;
    }
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", req.remoteAddr, e.what());
  } catch (...) {
    logf("http: panic serving {}: unknown exception", req.remoteAddr);
  }
  stream.close();
}

Error serve(Listener& listener, Handler handler, std::size_t maxConnections) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto slots = std::make_shared<ConnectionSlots>(maxConnections);
  std::chrono::milliseconds retry{0};
  while (true) {
    Error err;
    bool temporary = false;
    slots->take();
    SlotHold hold(slots);
    std::unique_ptr<Conn> conn = listener.accept(err, temporary);
    if (!conn) {
      if (!temporary) return err;
      retry = retry.count() == 0 ? kFirstRetry : std::min(retry * 2, kLongestRetry);
      logf("http: Accept error: {}; retrying in {}", err.text(), durationText(retry));
      std::this_thread::sleep_for(retry);
      continue;
    }
    retry = std::chrono::milliseconds(0);
    std::string peer = conn->remoteAddr();
    try {
      std::thread([conn = std::move(conn), shared, hold = std::move(hold)]() mutable {
        ServerStream stream(std::move(conn));
        serveStream(stream, *shared);
      }).detach();
    } catch (const std::system_error& e) {
      // The connection went down with the thread that could not start.
      logf("http: cannot serve {}: {}", peer, e.what());
    }
  }
}

}  // namespace harrowbay::net
