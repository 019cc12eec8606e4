#pragma once
// The end of an upstream exchange's time limit. A server that stalls can hold a blocking read or
// write of ours past it, so the connection under a watched exchange is shut when it comes; the
// exchange then fails, and the caller reports timedOut().
#include <chrono>
#include <memory>

#include "base/error.hpp"
#include "http/http.hpp"

namespace harrowbay::engine {

class ExchangeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // From now; a limit of 0 never comes.
  explicit ExchangeDeadline(std::chrono::milliseconds limit);
  ~ExchangeDeadline();
  ExchangeDeadline(const ExchangeDeadline&) = delete;
  ExchangeDeadline& operator=(const ExchangeDeadline&) = delete;

  bool limited() const { return limit_.count() > 0; }
  Clock::time_point at() const { return at_; }
  bool passed() const { return limited() && Clock::now() >= at_; }
  // What is left of the limit, at least a millisecond; 0 when there is none.
  std::chrono::milliseconds left() const;
  // "exchange timed out after 60s"
  Error timedOut() const;

  // While the guard lives, the deadline shuts `conn`'s socket when it comes; conn must outlive
  // the guard. One connection at a time.
  class Watching {
   public:
    explicit Watching(ExchangeDeadline& deadline) : deadline_(deadline) {}
    ~Watching() { deadline_.unwatch(); }
    Watching(const Watching&) = delete;
    Watching& operator=(const Watching&) = delete;

   private:
    ExchangeDeadline& deadline_;
  };
  [[nodiscard]] Watching watch(const http::Conn& conn);
  // Whether the deadline shut a watched connection: whatever was read from it after that may
  // look complete but is not.
  bool cutShort() const;

 private:
  struct Watch;
  void unwatch();

  const std::chrono::milliseconds limit_;
  const Clock::time_point at_;
  std::shared_ptr<Watch> watch_;
};

}  // namespace harrowbay::engine
