#pragma once
#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "http/http.hpp"

namespace harrowbay::app {

// Listens on every address at `port`; when that fails for any reason, on a port the system
// picks, logging the switch. On success `port` holds the port actually bound.
Result<std::unique_ptr<http::Listener>> listenMainPort(int64_t& port);

}  // namespace harrowbay::app
