#include <gtest/gtest.h>

#include <thread>

#include "http/http.hpp"
#include "http/socket_native.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::http {
namespace {

using namespace std::chrono_literals;

struct ConnPair {
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> client, server;

  ConnPair() {
    listener = listenOrFail();
    if (!listener) return;
    client = dialOrFail(listener->port());
    server = acceptNext(*listener);
  }
};

TEST(WakerTest, WaitEndsOnInputOnAWakeFromAnyThreadOrAtItsLimit) {
  ConnPair pair;
  ASSERT_TRUE(pair.client && pair.server);
  const intptr_t socket = pair.server->nativeHandle();
  auto made = Waker::make();
  ASSERT_TRUE(made.ok()) << made.error().text();
  Waker waker = *std::move(made);  // what is left behind in `made` must close nothing
  bool readable = true;

  EXPECT_EQ(waker.wait(socket, 20ms, readable), WaitResult::timedOut);

  // A wake that comes before the wait is kept for it, and used up by it.
  waker.wake();
  waker.wake();
  EXPECT_EQ(waker.wait(socket, 10s, readable), WaitResult::ready);
  EXPECT_FALSE(readable);
  EXPECT_EQ(waker.wait(socket, 20ms, readable), WaitResult::timedOut);

  std::thread other([&] {
    std::this_thread::sleep_for(20ms);
    waker.wake();
  });
  EXPECT_EQ(waker.wait(socket, -1ms, readable), WaitResult::ready);
  EXPECT_FALSE(readable);
  other.join();

  Error err = pair.client->writeAll("x");
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(waker.wait(socket, 10s, readable), WaitResult::ready);
  EXPECT_TRUE(readable);

  // Without a socket only a wake ends the wait.
  EXPECT_EQ(waker.wait(-1, 20ms, readable), WaitResult::timedOut);
}

}  // namespace
}  // namespace harrowbay::http
