#pragma once
// A connection's wait for its client on the event loop, holding no thread: for a kept-alive
// connection's next request, or a new one's first byte.
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>

#include "http/tcp_conn.hpp"

namespace harrowbay::http {

// Waits until `tcp` turns readable (its end counts) or `limit` passes (0: no limit), whichever
// comes first, then runs `done(readable)` once, on the timer's executor (a strand, which the
// caller's other steps on `tcp` share). `tcp` must be on the event loop; it and `timer` live until
// `done` has run. Past the limit, the socket's wait is cancelled, not the connection.
void awaitReadable(TcpConn& tcp, boost::asio::steady_timer& timer, std::chrono::milliseconds limit,
                   std::function<void(bool readable)> done);

}  // namespace harrowbay::http
