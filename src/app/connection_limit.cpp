#include "app/connection_limit.hpp"

#include <algorithm>

namespace harrowbay::app {

namespace {

// A busy connection's upstream socket and a resolver's pair while a name is looked up, beside
// the client socket every held connection has.
constexpr std::uint64_t kExtraFilesWhenBusy = 3;
// Listeners, standard streams, the CA files, libraries and the like.
constexpr std::uint64_t kFilesReserved = 64;
// A limit so low still leaves the console reachable.
constexpr std::uint64_t kFewestConnections = 8;

std::size_t eighth(std::size_t n) { return std::max<std::size_t>(n / 8, 1); }

}  // namespace

http::ConnectionBudget connectionBudget(std::uint64_t openFileLimit) {
  std::uint64_t held = kMaxClientConnections;
  std::uint64_t busy = 0;  // no bound
  if (openFileLimit != 0) {
    std::uint64_t files = openFileLimit > kFilesReserved ? openFileLimit - kFilesReserved : 0;
    busy = std::clamp<std::uint64_t>(files / 8, kFewestConnections, kMaxClientConnections);
    std::uint64_t left = files > busy * kExtraFilesWhenBusy ? files - busy * kExtraFilesWhenBusy : 0;
    held = std::clamp<std::uint64_t>(left, kFewestConnections, kMaxClientConnections);
    busy = std::min(busy, held);
  }
  http::ConnectionBudget b{.total = static_cast<std::size_t>(held),
                           .perPeer = std::clamp<std::size_t>(held / 4, 1, kMostPerRemotePeer),
                           .reservedLocal = eighth(held),
                           .busy = static_cast<std::size_t>(busy)};
  if (b.busy != 0) b.reservedLocalBusy = eighth(b.busy);
  return b;
}

}  // namespace harrowbay::app
