#pragma once
// A connection's wait for its client on the event loop, holding no thread: for a kept-alive
// connection's next request, or a new one's first byte.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include "http/tcp_conn.hpp"

namespace harrowbay::http {

// Moves `tcp` onto the event loop and waits until it turns readable (its end counts) or `limit`
// passes (0: no limit), whichever comes first. Then `tcp` goes back to socketContext(), for a
// worker to read it without waking the loop, and `done(readable)` runs once, on the timer's
// executor (a strand, which the caller's other steps on `tcp` share). `tcp` and `timer` live
// until then. Past the limit, the socket's wait is cancelled, not the connection.
// False, with `done` never run, where the socket cannot move to the loop (Wine).
bool awaitReadable(TcpConn& tcp, boost::asio::steady_timer& timer, std::chrono::milliseconds limit,
                   std::function<void(bool readable)> done);

}  // namespace harrowbay::http
