#pragma once
// The machine's network interfaces and the local end of a route.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace harrowbay::platform {

struct NetInterface {
  std::string name;  // the friendly name a user sees
  bool up = false;
  bool loopback = false;
  bool broadcast = false;
  // Unicast addresses as raw bytes: 4 for IPv4, 16 for IPv6.
  std::vector<std::vector<std::uint8_t>> addresses;
};

Result<std::vector<NetInterface>> listInterfaces();

// The local address the system would send from to reach `remote`:`port`, by
// connecting a UDP socket (which sends nothing). Raw bytes as in NetInterface.
std::optional<std::vector<std::uint8_t>> udpRouteLocalAddress(const std::array<std::uint8_t, 4>& remote,
                                                              std::uint16_t port);

// The port of a TCP service name known to the system ("http" -> 80).
std::optional<std::uint16_t> tcpServicePort(std::string_view name);

}  // namespace harrowbay::platform
