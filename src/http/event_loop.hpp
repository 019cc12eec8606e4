#pragma once
// The process's event loop: where connections wait without holding a thread.
#include <boost/asio/io_context.hpp>

namespace harrowbay::http {

// One io_context run by as many threads as the machine has cores, started on first use and
// never stopped: detached connection threads may still use its sockets while the process exits.
boost::asio::io_context& eventLoop();

}  // namespace harrowbay::http
