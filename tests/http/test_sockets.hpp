#pragma once
// Sockets for tests, on loopback unless told otherwise: listening and dialing fail the running
// test, saying why, when the system refuses, and then give nullptr.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "http/http.hpp"

namespace harrowbay::http {

// By default on 127.0.0.1, at a port the system picks.
inline std::unique_ptr<Listener> listenOrFail(const std::string& address = "127.0.0.1:0") {
  Result<std::unique_ptr<Listener>> listening = listenTcp(address);
  EXPECT_TRUE(listening.ok()) << listening.error().text();
  return listening.ok() ? *std::move(listening) : nullptr;
}

inline std::unique_ptr<Conn> dialOrFail(int port, const std::string& host = "127.0.0.1") {
  Result<std::unique_ptr<Conn>> dialed = dialTcp(host, std::to_string(port));
  EXPECT_TRUE(dialed.ok()) << dialed.error().text();
  return dialed.ok() ? *std::move(dialed) : nullptr;
}

// The next connection; nullptr once the listener fails, as it does when closed (no test failure).
inline std::unique_ptr<Conn> acceptNext(Listener& listener) {
  bool temporary = false;
  Result<std::unique_ptr<Conn>> accepted = listener.accept(temporary);
  return accepted.ok() ? *std::move(accepted) : nullptr;
}

}  // namespace harrowbay::http
