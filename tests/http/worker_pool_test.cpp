#include "http/worker_pool.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

namespace harrowbay::net {
namespace {

using namespace std::chrono_literals;

// Jobs that block (a tunnel, a slow upstream) must not hold up the ones after them: each of
// these waits until all have started, which only a pool that grows lets happen.
TEST(WorkerPool, BusyWorkersDoNotHoldUpNewJobs) {
  WorkerPool pool(1s);
  constexpr int kJobs = 8;
  std::mutex mu;
  std::condition_variable allIn;
  int started = 0;
  std::promise<int> met[kJobs];
  for (int i = 0; i < kJobs; ++i) {
    pool.run([&, i] {
      std::unique_lock<std::mutex> lock(mu);
      ++started;
      allIn.notify_all();
      met[i].set_value(allIn.wait_for(lock, 10s, [&] { return started == kJobs; }) ? 1 : 0);
    });
  }
  for (auto& m : met) EXPECT_EQ(m.get_future().get(), 1);
}

// An exception escaping a job would end the whole process; the pool logs it and goes on.
TEST(WorkerPool, AThrowingJobLeavesThePoolWorking) {
  WorkerPool pool(1s);
  std::promise<void> throwing;
  pool.run([&] {
    throwing.set_value();
    throw std::runtime_error("job exploded");
  });
  throwing.get_future().wait();
  for (int i = 0; i < 3; ++i) {
    std::promise<void> ran;
    pool.run([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  }
}

}  // namespace
}  // namespace harrowbay::net
