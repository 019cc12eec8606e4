#include "app/connection_limit.hpp"

#include <gtest/gtest.h>

namespace harrowbay::app {
namespace {

// Idle connections hold one descriptor, busy ones up to four: the held bound is what is left
// once every busy slot has its extra three.
TEST(ConnectionBudget, FitsTheDescriptorLimit) {
  struct Case {
    std::uint64_t openFiles;
    std::size_t held, busy;
  };
  const Case cases[] = {
      {0, kMaxClientConnections, 0},  // no limit, no bound on the busy ones either
      {1'048'576, kMaxClientConnections, kMaxClientConnections},
      {26276, kMaxClientConnections, 3276},  // the first limit with room for the full bound
      {26275, 16383, 3276},
      {20000, 12460, 2492},  // a hard limit some systems set
      {4160, 2560, 512},
      {1024, 600, 120},  // a common default soft limit
      {160, 60, 12},
      {64, 8, 8},  // never below a few, so the console stays reachable
      {10, 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openFiles);
    http::ConnectionBudget b = connectionBudget(c.openFiles);
    EXPECT_EQ(b.total, c.held);
    EXPECT_EQ(b.busy, c.busy);
  }
}

TEST(ConnectionBudget, SharesTheBoundOut) {
  struct Case {
    std::uint64_t openFiles;
    std::size_t perPeer, reservedLocal, reservedLocalBusy;
  };
  // A remote address's share stops at 256 however high the bound.
  const Case cases[] = {
      {0, 256, 2048, 0}, {20000, 256, 1557, 311}, {1024, 150, 75, 15}, {160, 15, 7, 1}, {64, 2, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openFiles);
    http::ConnectionBudget b = connectionBudget(c.openFiles);
    EXPECT_EQ(b.perPeer, c.perPeer);
    EXPECT_EQ(b.reservedLocal, c.reservedLocal);
    EXPECT_EQ(b.reservedLocalBusy, c.reservedLocalBusy);
  }
}

}  // namespace
}  // namespace harrowbay::app
