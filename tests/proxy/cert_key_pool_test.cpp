#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "proxy/cert_builder.hpp"
#include "proxy/key_pool.hpp"

namespace harrowbay::proxy {
namespace {

// Keys taken from many threads while the pool refills: every key is new, RSA-2048.
TEST(KeyPoolTest, NeverHandsTheSameKeyTwice) {
  KeyPool pool(3);
  constexpr int kThreads = 4, kEach = 4;
  std::vector<std::vector<PKeyRef>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Error err;
        taken[t].push_back(pool.take(err));
        EXPECT_FALSE(err) << err.text();
      }
    });
  for (auto& t : threads) t.join();

  std::set<EVP_PKEY*> objects;
  std::set<std::string> moduli;
  for (const auto& keys : taken)
    for (const PKeyRef& k : keys) {
      ASSERT_TRUE(k);
      EXPECT_EQ(EVP_PKEY_get_bits(k.get()), 2048);
      objects.insert(k.get());
      moduli.insert(rsaModulusKeyId(k.get()));
    }
  EXPECT_EQ(objects.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(moduli.size(), std::size_t{kThreads * kEach});
}

TEST(KeyPoolTest, FillsOnlyOnceAskedAndRefillsToCapacity) {
  KeyPool pool(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool.ready(), 0u) << "a pool nobody used must not cost anything";

  Error err;
  PKeyRef first = pool.take(err);  // made here: nothing is ready yet
  ASSERT_TRUE(first) << err.text();
  for (int i = 0; i < 600 && pool.ready() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(pool.ready(), 2u);

  PKeyRef second = pool.take(err);
  ASSERT_TRUE(second);
  EXPECT_NE(EVP_PKEY_eq(first.get(), second.get()), 1);
  EXPECT_LE(pool.ready(), 2u);
}

TEST(KeyPoolTest, WithoutCapacityEveryKeyIsMadeByTheCaller) {
  KeyPool pool(0);
  Error err;
  PKeyRef a = pool.take(err), b = pool.take(err);
  ASSERT_TRUE(a && b) << err.text();
  EXPECT_NE(EVP_PKEY_eq(a.get(), b.get()), 1);
  EXPECT_EQ(pool.ready(), 0u);
}

}  // namespace
}  // namespace harrowbay::proxy
