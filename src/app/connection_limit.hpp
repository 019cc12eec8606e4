#pragma once
// How many client connections the main port holds at once. A constant rather than a setting:
// the settings file and command line carry only the five documented options, and the bound
// exists to keep a flood of connections from exhausting descriptors, not to be tuned. Idle
// connections wait on the event loop and cost no thread, so the bound is high.
#include <cstddef>
#include <cstdint>

#include "http/http.hpp"

namespace harrowbay::app {

inline constexpr std::size_t kMaxClientConnections = 16384;
// A remote address's share never goes past this: each of its connections may hold a thread while
// a request head trickles in.
inline constexpr std::size_t kMostPerRemotePeer = 256;

// The bound for a process that may open `openFileLimit` descriptors (0: no limit): at most
// kMaxClientConnections held, of which few enough are busy at once that every busy one can open
// its upstream sockets beside the idle ones' single socket and what the process keeps open.
// Each bound is shared out: a remote address gets a quarter of the held bound, at most
// kMostPerRemotePeer (a browser keeps a few dozen connections to its proxy at most), and an
// eighth of each bound is kept for this machine's own clients, so that remote peers can neither
// crowd each other out nor lock the console and local users out.
http::ConnectionBudget connectionBudget(std::uint64_t openFileLimit);

}  // namespace harrowbay::app
