#include "redirect/nat_table.hpp"

#include <gtest/gtest.h>

#include <set>

namespace harrowbay::redirect {
namespace {

const Endpoint kProgram{{10, 0, 0, 5}, 40000};
const Endpoint kServerA{{203, 0, 113, 7}, 443};
const Endpoint kServerB{{198, 51, 100, 9}, 443};
const IPv4 kShared{192, 168, 1, 10};
const Clock::time_point t0{};

Endpoint origOf(const natEntry& e) { return {e.origDstIP, e.origDstPort}; }

TEST(NatTableTest, FourTupleKeepsOneLocalPortTowardsTwoServersApart) {
  NatTable nat(NatKeying::fourTuple, kShared);
  natEntry a = nat.add(kProgram, kServerA, t0);
  natEntry b = nat.add(kProgram, kServerB, t0);
  // Each server has a loopback address of its own, away from 127.0.0.1.
  EXPECT_EQ(a.listenerIP[0], 127);
  EXPECT_NE(a.listenerIP, (IPv4{127, 0, 0, 1}));
  EXPECT_NE(a.listenerIP, b.listenerIP);
  ASSERT_TRUE(nat.find(kProgram, kServerA));
  EXPECT_EQ(nat.find(kProgram, kServerA)->listenerIP, a.listenerIP);
  EXPECT_FALSE(nat.find(kProgram, {kServerA.ip, 80}));
  // The listener's address tells the replies apart.
  EXPECT_EQ(origOf(*nat.reverse(kProgram, a.listenerIP)), kServerA);
  EXPECT_EQ(origOf(*nat.reverse(kProgram, b.listenerIP)), kServerB);
  EXPECT_FALSE(nat.reverse(kProgram, kShared));
  EXPECT_FALSE(nat.reverse({kProgram.ip, 40001}, a.listenerIP));
  // Another program connection to the same server shares its address.
  EXPECT_EQ(nat.add({kProgram.ip, 40002}, kServerA, t0).listenerIP, a.listenerIP);
}

TEST(NatTableTest, LocalEndKeyingSendsEverythingToTheSharedAddress) {
  NatTable nat(NatKeying::localEnd, {127, 0, 0, 1});
  nat.setSharedListenerIP(kShared);
  EXPECT_EQ(nat.add(kProgram, kServerA, t0).listenerIP, kShared);
  // Known by the local end alone, whatever the packet's destination says.
  ASSERT_TRUE(nat.find(kProgram, kServerB));
  EXPECT_EQ(origOf(*nat.find(kProgram, kServerB)), kServerA);
  EXPECT_EQ(origOf(*nat.reverse(kProgram, {1, 2, 3, 4})), kServerA);
}

TEST(NatTableTest, ExpiryFreesLoopbackAddressesAndFlushesOversizedTables) {
  NatTable nat(NatKeying::fourTuple, kShared);
  natEntry old = nat.add(kProgram, kServerA, t0);
  nat.add(kProgram, kServerB, t0 + std::chrono::seconds(100));
  nat.expire(t0 + std::chrono::seconds(121), std::chrono::seconds(120), 20000);
  EXPECT_EQ(nat.size(), 1u);
  EXPECT_FALSE(nat.find(kProgram, kServerA));
  EXPECT_FALSE(nat.reverse(kProgram, old.listenerIP));
  EXPECT_TRUE(nat.find(kProgram, kServerB));

  std::set<IPv4> addresses;
  for (std::uint16_t port = 1; port <= 3; ++port)
    addresses.insert(nat.add(kProgram, {kServerA.ip, port}, t0).listenerIP);
  EXPECT_EQ(addresses.size(), 3u);
  nat.expire(t0, std::chrono::seconds(120), 3);
  EXPECT_EQ(nat.size(), 0u);
  for (const IPv4& ip : addresses) EXPECT_FALSE(nat.reverse(kProgram, ip));
}

}  // namespace
}  // namespace harrowbay::redirect
