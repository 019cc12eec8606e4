#include "http/connection_shares.hpp"

#include <gtest/gtest.h>

namespace harrowbay::http {
namespace {

TEST(ConnectionShares, RemotePeersGetTheirShareAndLeaveLocalSlotsFree) {
  struct Step {
    const char* peer;
    bool local;
    bool admitted;
  };
  // A bound of 6: 2 for each remote address, 2 kept for this machine's clients.
  const Step steps[] = {
      {"10.0.0.2", false, true},  {"10.0.0.2", false, true},
      {"10.0.0.2", false, false},  // over its share
      {"10.0.0.3", false, true},  {"10.0.0.3", false, true},
      {"10.0.0.4", false, false},  // within its share, but the rest is kept for local clients
      {"127.0.0.1", true, true},  {"127.0.0.1", true, true},
      {"127.0.0.1", true, false},  // the bound itself
  };
  ConnectionShares shares({.total = 6, .perPeer = 2, .reservedLocal = 2});
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(shares.take(steps[i].peer, steps[i].local), steps[i].admitted);
  }
  // Slots given back are taken again: by the same address, and by a new one.
  shares.give("10.0.0.2", false);
  EXPECT_TRUE(shares.take("10.0.0.2", false));
  EXPECT_FALSE(shares.take("10.0.0.2", false));
  shares.give("10.0.0.3", false);
  EXPECT_TRUE(shares.take("10.0.0.4", false));
}

TEST(ConnectionShares, NoBudgetAdmitsEveryone) {
  ConnectionShares shares({});
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(shares.take("10.0.0.2", false));
  EXPECT_TRUE(shares.hasRoomOr([] { ADD_FAILURE() << "never full"; }));
}

// Accepting pauses on a full bound and resumes from the give that frees a slot, once.
TEST(ConnectionShares, FullBoundCallsBackOnceWhenASlotFrees) {
  ConnectionShares shares({.total = 2});
  int resumed = 0;
  ASSERT_TRUE(shares.hasRoomOr([&] { ++resumed; }));
  ASSERT_TRUE(shares.take("127.0.0.1", true));
  ASSERT_TRUE(shares.take("127.0.0.1", true));
  EXPECT_FALSE(shares.hasRoomOr([&] { ++resumed; }));
  EXPECT_EQ(resumed, 0);
  shares.give("127.0.0.1", true);
  EXPECT_EQ(resumed, 1);
  EXPECT_TRUE(shares.hasRoomOr([&] { ++resumed; }));
  shares.give("127.0.0.1", true);
  EXPECT_EQ(resumed, 1);
}

}  // namespace
}  // namespace harrowbay::http
