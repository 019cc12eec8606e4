#pragma once
// How many connections are served on workers at once. A connection waiting on the loop holds
// only its socket; one on a worker may also hold upstream sockets and a resolver's, so bounding
// the busy ones apart lets many more wait within the same descriptor limit.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace harrowbay::http {

class BusySlots {
 public:
  // At most `total` busy at once (0: no bound), `reservedLocal` of them for this machine's
  // clients only, so that remote tunnels cannot lock the console out.
  BusySlots(std::size_t total, std::size_t reservedLocal) : total_(total), reservedLocal_(reservedLocal) {}

  // Runs `start` once the caller holds a slot: at once when one is free, otherwise on the thread
  // whose give() frees one, in the order the callers came.
  void take(bool local, std::function<void()> start);
  void give(bool local);

 private:
  struct Waiting {
    bool local;
    std::function<void()> start;
  };

  bool fits(bool local) const;  // with mutex_ held
  void count(bool local);       // with mutex_ held

  const std::size_t total_;
  const std::size_t reservedLocal_;
  std::mutex mutex_;
  std::size_t busy_ = 0;
  std::size_t remoteBusy_ = 0;
  std::deque<Waiting> waiting_;
};

}  // namespace harrowbay::http
