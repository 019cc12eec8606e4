#include "http/worker_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/logger.hpp"

namespace harrowbay::http {

namespace {

constexpr std::chrono::seconds kIdleWorkerEnd{10};

}  // namespace

struct WorkerPool::State {
  explicit State(std::chrono::milliseconds end) : idleEnd(end) {}

  const std::chrono::milliseconds idleEnd;
  std::mutex mutex;
  std::condition_variable jobAdded;
  std::deque<std::function<void()>> jobs;
  std::size_t workers = 0;
  std::size_t idle = 0;
};

void WorkerPool::work(const std::shared_ptr<State>& s) {
  std::unique_lock<std::mutex> lock(s->mutex);
  while (true) {
    if (s->jobs.empty()) {
      ++s->idle;
      bool got = s->jobAdded.wait_for(lock, s->idleEnd, [&] { return !s->jobs.empty(); });
      --s->idle;
      if (!got) break;
    }
    std::function<void()> job = std::move(s->jobs.front());
    s->jobs.pop_front();
    lock.unlock();
    try {
      job();
    } catch (const std::exception& e) {
      logf("http: worker: {}", e.what());  // the job's own fault; the worker goes on
    }
    job = nullptr;  // what the job held goes before the next one starts
    lock.lock();
  }
  --s->workers;
}

WorkerPool::WorkerPool(std::chrono::milliseconds idleEnd) : state_(std::make_shared<State>(idleEnd)) {}

Error WorkerPool::run(std::function<void()> job) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->jobs.push_back(std::move(job));
  if (state_->jobs.size() <= state_->idle) {
    lock.unlock();
    state_->jobAdded.notify_one();
    return Error();
  }
  try {
    std::thread([s = state_] { work(s); }).detach();
    ++state_->workers;
  } catch (const std::system_error& e) {
    if (state_->workers > 0) return Error();
    state_->jobs.pop_back();
    return Error(e.what());
  }
  return Error();
}

WorkerPool& connectionWorkers() {
  // Never destroyed: its workers are detached and may outlive main.
  static WorkerPool* pool = new WorkerPool(kIdleWorkerEnd);
  return *pool;
}

}  // namespace harrowbay::http
