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
      {0, kMaxClientConnections},        // no limit
      {1'048'576, kMaxClientConnections},
      {4160, kMaxClientConnections},     // exactly room for the full bound
      {1024, 240},                       // a common default soft limit
      {160, 24},
      {64, 8},                           // never below a few, so the console stays reachable
      {10, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.openFiles);
    EXPECT_EQ(clientConnectionLimit(c.openFiles), c.connections);
  }
}

}  // namespace
}  // namespace harrowbay::app
