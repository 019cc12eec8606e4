#pragma once
// Threads for the blocking part of serving a connection, reused from one job to the next.
#include <chrono>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace harrowbay::http {

class WorkerPool {
 public:
  // A worker left idle for `idleEnd` ends.
  explicit WorkerPool(std::chrono::milliseconds idleEnd);

  // Runs `job` on an idle worker, or on a new one when every worker is busy. When no thread
  // can start, the job waits for a busy worker; with none at all, the job is dropped and the
  // error says why. An exception escaping a job is logged.
  Error run(std::function<void()> job);

 private:
  struct State;
  static void work(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;  // shared with the detached workers
};

// The pool that serves the main port's connections.
WorkerPool& connectionWorkers();

}  // namespace harrowbay::http
