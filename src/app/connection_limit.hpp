#pragma once
// How many client connections the main port serves at once. A constant rather than a setting:
// the settings file and command line carry only the five documented options, and the bound
// exists to keep a flood of idle connections from exhausting threads and descriptors, not to
// be tuned.
#include <cstddef>
#include <cstdint>

#include "http/http.hpp"

namespace harrowbay::app {

inline constexpr std::size_t kMaxClientConnections = 1024;

// kMaxClientConnections, or fewer when `openFileLimit` descriptors (0: no limit) cannot hold
// that many connections with their upstream sockets beside what the process keeps open.
std::size_t clientConnectionLimit(std::uint64_t openFileLimit);

// The bound of `limit` connections shared out: a quarter of it for each remote address (a
// browser keeps a few dozen connections to its proxy at most) and an eighth kept for this
// machine's own clients, so that remote peers can neither crowd each other out nor lock
// the console and local users out.
net::ConnectionBudget connectionBudget(std::size_t limit);

}  // namespace harrowbay::app
