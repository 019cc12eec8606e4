#pragma once
// Sockets for tests, on loopback unless told otherwise: listening and dialing fail the running
// test, saying why, when the system refuses, and then give nullptr.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/http.hpp"
#include "support/expect_value.hpp"

namespace harrowbay::http {

// By default on 127.0.0.1, at a port the system picks.
inline std::unique_ptr<Listener> listenOrFail(const std::string& address = "127.0.0.1:0") {
  return harrowbay::testing::expectValue(listenTcp(address));
}

inline std::unique_ptr<Conn> dialOrFail(int port, const std::string& host = "127.0.0.1") {
  return harrowbay::testing::expectValue(dialTcp(host, std::to_string(port)));
}

// The next connection; nullptr once the listener fails, as it does when closed (no test failure).
inline std::unique_ptr<Conn> acceptNext(Listener& listener) {
  bool temporary = false;
  Result<std::unique_ptr<Conn>> accepted = listener.accept(temporary);
  return accepted.ok() ? *std::move(accepted) : nullptr;
}

}  // namespace harrowbay::http
