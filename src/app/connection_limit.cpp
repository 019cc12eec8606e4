#include "app/connection_limit.hpp"

#include <algorithm>

namespace harrowbay::app {

namespace {

// The client socket, an upstream socket and a resolver's pair while a name is looked up.
constexpr std::uint64_t kFilesPerConnection = 4;
// Listeners, standard streams, the CA files, libraries and the like.
constexpr std::uint64_t kFilesReserved = 64;
// A limit so low still leaves the console reachable.
constexpr std::size_t kFewestConnections = 8;

}  // namespace

std::size_t clientConnectionLimit(std::uint64_t openFileLimit) {
  if (openFileLimit == 0) return kMaxClientConnections;
  std::uint64_t room = openFileLimit > kFilesReserved ? (openFileLimit - kFilesReserved) / kFilesPerConnection : 0;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(room, kFewestConnections, kMaxClientConnections));
}

net::ConnectionBudget connectionBudget(std::size_t limit) {
  return {.total = limit,
          .perPeer = std::clamp<std::size_t>(limit / 4, 1, kMostPerRemotePeer),
          .reservedLocal = std::max<std::size_t>(limit / 8, 1)};
}

}  // namespace harrowbay::app
