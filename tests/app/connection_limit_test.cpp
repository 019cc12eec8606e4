#include "app/connection_limit.hpp"

#include <gtest/gtest.h>

namespace harrowbay::app {
namespace {

TEST(ClientConnectionLimit, FitsTheDescriptorLimit) {
  struct Case {
    std::uint64_t openFiles;
    std::size_t connections;
  };
  const Case cases[] = {
      {0, kMaxClientConnections},  // no limit
      {1'048'576, kMaxClientConnections},
      {65600, kMaxClientConnections},  // exactly room for the full bound
      {65599, 16383},
      {20000, 4984},  // a hard limit some systems set
      {4160, 1024},
      {1024, 240},  // a common default soft limit
      {160, 24},
      {64, 8},  // never below a few, so the console stays reachable
      {10, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openFiles);
    EXPECT_EQ(clientConnectionLimit(c.openFiles), c.connections);
  }
}

TEST(ConnectionBudget, SharesTheBoundOut) {
  struct Case {
    std::size_t limit, perPeer, reservedLocal;
  };
  // A remote address's share stops at 256 however high the bound.
  const Case cases[] = {{16384, 256, 2048}, {1024, 256, 128}, {240, 60, 30}, {8, 2, 1}, {1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    net::ConnectionBudget b = connectionBudget(c.limit);
    EXPECT_EQ(b.total, c.limit);
    EXPECT_EQ(b.perPeer, c.perPeer);
    EXPECT_EQ(b.reservedLocal, c.reservedLocal);
  }
}

}  // namespace
}  // namespace harrowbay::app
