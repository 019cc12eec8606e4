#include "http/event_loop.hpp"

#include <boost/asio/executor_work_guard.hpp>

#include <algorithm>
#include <exception>
#include <thread>

#include "base/logger.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;

namespace {

void runLoop(asio::io_context& context) {
  while (true) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      // One connection's fault must not stop the loop every other connection waits on.
      logf("http: event loop: {}", e.what());
    }
  }
}

struct Loop {
  explicit Loop(unsigned threads) : context(static_cast<int>(threads)), running(context.get_executor()) {}
  asio::io_context context;
  asio::executor_work_guard<asio::io_context::executor_type> running;  // keeps run() going while idle
};

asio::io_context& startLoop() {
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  static Loop* loop = new Loop(threads);
  for (unsigned i = 0; i < threads; ++i) std::thread([] { runLoop(loop->context); }).detach();
  return loop->context;
}

}  // namespace

asio::io_context& eventLoop() {
  static asio::io_context& context = startLoop();
  return context;
}

}  // namespace harrowbay::http
