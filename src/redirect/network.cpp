#include "redirect/network.hpp"

#include <fmt/format.h>

#include "base/logger.hpp"

namespace harrowbay::redirect {

namespace {

// Any routable public address will do: connecting a UDP socket sends nothing.
constexpr IPv4 kRouteProbe = {8, 8, 8, 8};
constexpr std::uint16_t kRouteProbePort = 80;

}  // namespace

IPv4 detectLANIP() {
  if (auto ip = detectViaUDP()) {
    logf("[redirect] detectLANIP: using {} (via UDP route)", fmtIP(*ip));
    return *ip;
  }
  if (auto ip = scanInterfaces()) {
    logf("[redirect] detectLANIP: using {} (via interface scan)", fmtIP(*ip));
    return *ip;
  }
  logf("[redirect] detectLANIP: no suitable IPv4 found, falling back to 127.0.0.1");
  return {127, 0, 0, 1};
}

std::optional<IPv4> detectViaUDP() {
  auto local = platform::udpRouteLocalAddress(kRouteProbe, kRouteProbePort);
  if (!local) return std::nullopt;
  return ipv4Form(*local);
}

std::optional<IPv4> scanInterfaces() {
  auto interfaces = platform::listInterfaces();
  if (!interfaces.ok()) return std::nullopt;
  return pickInterfaceAddress(*interfaces);
}

std::optional<IPv4> pickInterfaceAddress(const std::vector<platform::NetInterface>& interfaces) {
  int bestScore = -1;
  std::optional<IPv4> bestIP;
  for (const auto& itf : interfaces) {
    if (itf.loopback || !itf.up) continue;
    bool isVirtual = isVirtualInterface(itf.name);
    for (const auto& address : itf.addresses) {
      auto ip = ipv4Form(address);
      if (!ip || ((*ip)[0] == 169 && (*ip)[1] == 254)) continue;
      int score = scoreAddress(*ip, isVirtual, itf.broadcast);
      if (score > bestScore) {
        bestScore = score;
        bestIP = ip;
      }
    }
  }
  return bestIP;
}

int scoreAddress(const IPv4& ip, bool isVirtual, bool broadcast) {
  int score;
  if (ip[0] == 192 && ip[1] == 168)
    score = isVirtual ? 5 : 15;
  else if (ip[0] == 10)
    score = isVirtual ? 4 : 14;
  else if (ip[0] == 172 && ip[1] >= 16 && ip[1] <= 31)
    score = isVirtual ? 3 : 13;
  else
    score = isVirtual ? 0 : 10;
  return broadcast ? score + 1 : score;
}

bool isVirtualInterface(std::string_view name) {
  const std::string lowered = toLower(name);
  for (std::string_view word : virtualKeywords)
    if (contains(lowered, toLower(word))) return true;
  return false;
}

std::optional<IPv4> ipv4Form(std::span<const std::uint8_t> address) {
  if (address.size() == 4) return IPv4{address[0], address[1], address[2], address[3]};
  if (address.size() != 16) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i)
    if (address[i] != 0) return std::nullopt;
  if (address[10] != 0xFF || address[11] != 0xFF) return std::nullopt;
  return IPv4{address[12], address[13], address[14], address[15]};
}

std::string::size_type findSubstring(std::string_view s, std::string_view substr) { return s.find(substr); }

bool contains(std::string_view s, std::string_view substr) {
  return findSubstring(s, substr) != std::string_view::npos;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string fmtIP(const IPv4& ip) { return fmt::format("{}.{}.{}.{}", ip[0], ip[1], ip[2], ip[3]); }

}  // namespace harrowbay::redirect
