#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace harrowbay::http {
namespace {

using namespace std::chrono_literals;

// Jobs that block (a tunnel, a slow upstream) must not hold up the ones after them: each of
// these waits until all have started, which only a pool that grows lets happen.
TEST(WorkerPool, BusyWorkersDoNotHoldUpNewJobs) {
  WorkerPool pool(1s);
  constexpr int kJobs = 8;
  // Owned by the jobs too: a worker still unlocking the mutex after the test has its answer
  // must not touch a mutex that is gone.
  struct Meeting {
    std::mutex mu;
    std::condition_variable allIn;
    int started = 0;
  };
  auto meeting = std::make_shared<Meeting>();
  std::vector<std::future<int>> met;
  for (int i = 0; i < kJobs; ++i) {
    auto promise = std::make_shared<std::promise<int>>();
    met.push_back(promise->get_future());
    EXPECT_FALSE(pool.run([meeting, promise] {
      bool allMet;
      {
        std::unique_lock<std::mutex> lock(meeting->mu);
        ++meeting->started;
        meeting->allIn.notify_all();
        allMet = meeting->allIn.wait_for(lock, 10s, [&] { return meeting->started == kJobs; });
      }
      promise->set_value(allMet ? 1 : 0);
    }));
  }
  for (auto& m : met) EXPECT_EQ(m.get(), 1);
}

// An exception escaping a job would end the whole process; the pool logs it and goes on.
TEST(WorkerPool, AThrowingJobLeavesThePoolWorking) {
  WorkerPool pool(1s);
  std::promise<void> throwing;
  EXPECT_FALSE(pool.run([&] {
    throwing.set_value();
    throw std::runtime_error("job exploded");
  }));
  throwing.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    EXPECT_FALSE(pool.run([ran] { ran->set_value(); }));
    EXPECT_EQ(ran->get_future().wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace harrowbay::http
