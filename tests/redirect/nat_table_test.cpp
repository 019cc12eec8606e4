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
  ASSERT_TRUE(nat.find(kProgram, kServerA, t0));
  EXPECT_EQ(nat.find(kProgram, kServerA, t0)->listenerIP, a.listenerIP);
  EXPECT_FALSE(nat.find(kProgram, {kServerA.ip, 80}, t0));
  // The listener's address tells the replies apart.
  EXPECT_EQ(origOf(*nat.reverse(kProgram, a.listenerIP, t0)), kServerA);
  EXPECT_EQ(origOf(*nat.reverse(kProgram, b.listenerIP, t0)), kServerB);
  EXPECT_FALSE(nat.reverse(kProgram, kShared, t0));
  EXPECT_FALSE(nat.reverse({kProgram.ip, 40001}, a.listenerIP, t0));
  // Another program connection to the same server shares its address.
  EXPECT_EQ(nat.add({kProgram.ip, 40002}, kServerA, t0).listenerIP, a.listenerIP);
}

TEST(NatTableTest, LocalEndKeyingSendsEverythingToTheSharedAddress) {
  NatTable nat(NatKeying::localEnd, {127, 0, 0, 1});
  nat.setSharedListenerIP(kShared);
  EXPECT_EQ(nat.add(kProgram, kServerA, t0).listenerIP, kShared);
  // Known by the local end alone, whatever the packet's destination says.
  ASSERT_TRUE(nat.find(kProgram, kServerB, t0));
  EXPECT_EQ(origOf(*nat.find(kProgram, kServerB, t0)), kServerA);
  EXPECT_EQ(origOf(*nat.reverse(kProgram, {1, 2, 3, 4}, t0)), kServerA);
}

TEST(NatTableTest, ExpiryFreesLoopbackAddressesAndFlushesOversizedTables) {
  NatTable nat(NatKeying::fourTuple, kShared);
  natEntry old = nat.add(kProgram, kServerA, t0);
  nat.add(kProgram, kServerB, t0 + std::chrono::seconds(100));
  nat.expire(t0 + std::chrono::seconds(121), std::chrono::seconds(120), 20000);
  EXPECT_EQ(nat.size(), 1u);
  EXPECT_FALSE(nat.find(kProgram, kServerA, t0));
  EXPECT_FALSE(nat.reverse(kProgram, old.listenerIP, t0));
  EXPECT_TRUE(nat.find(kProgram, kServerB, t0));

  std::set<IPv4> addresses;
  for (std::uint16_t port = 1; port <= 3; ++port)
    addresses.insert(nat.add(kProgram, {kServerA.ip, port}, t0).listenerIP);
  EXPECT_EQ(addresses.size(), 3u);
  nat.expire(t0, std::chrono::seconds(120), 3);
  EXPECT_EQ(nat.size(), 0u);
  for (const IPv4& ip : addresses) EXPECT_FALSE(nat.reverse(kProgram, ip, t0));
}

}  // namespace
}  // namespace harrowbay::redirect

namespace harrowbay::redirect {
namespace {

TEST(NatTableTest, ExpiryCountsFromCreationOrFromLastUse) {
  using std::chrono::seconds;
  struct Case {
    NatExpiry expiry;
    bool keptAfterUse;
  };
  for (auto c : {Case{NatExpiry::fromCreation, false}, Case{NatExpiry::fromLastUse, true}}) {
    SCOPED_TRACE(static_cast<int>(c.expiry));
    NatTable nat(NatKeying::fourTuple, kShared, c.expiry);
    natEntry e = nat.add(kProgram, kServerA, t0);
    nat.find(kProgram, kServerA, t0 + seconds(100));         // the program sends
    nat.reverse(kProgram, e.listenerIP, t0 + seconds(150));  // the listener answers
    nat.expire(t0 + seconds(200), seconds(120), 20000);
    EXPECT_EQ(nat.find(kProgram, kServerA, t0 + seconds(200)).has_value(), c.keptAfterUse);
    nat.expire(t0 + seconds(400), seconds(120), 20000);  // idle since 200
    EXPECT_FALSE(nat.find(kProgram, kServerA, t0 + seconds(400)));
  }
}

}  // namespace
}  // namespace harrowbay::redirect
