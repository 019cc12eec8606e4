#include "redirect/network.hpp"

#include <gtest/gtest.h>

namespace harrowbay::redirect {
namespace {

using platform::NetInterface;

std::vector<std::uint8_t> v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

std::vector<std::uint8_t> mapped(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a, b, c, d};
}

const std::vector<std::uint8_t> kIPv6 = {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

NetInterface up(std::string name, std::vector<std::vector<std::uint8_t>> addrs, bool broadcast = true) {
  return {std::move(name), true, false, broadcast, std::move(addrs)};
}

TEST(LANAddressTest, PicksTheBestInterfaceAddress) {
  struct Case {
    const char* name;
    std::vector<NetInterface> interfaces;
    std::optional<IPv4> want;
  };
  NetInterface down = up("Ethernet 2", {v4(192, 168, 9, 9)});
  down.up = false;
  NetInterface loop = up("Loopback Pseudo-Interface 1", {v4(192, 168, 7, 7)}, false);
  loop.loopback = true;
  const Case cases[] = {
      {"physical Wi-Fi beats Hyper-V switch",
       {up("vEthernet (Default Switch)", {v4(172, 20, 48, 1)}), up("Wi-Fi", {kIPv6, v4(192, 168, 1, 23)})},
       IPv4{192, 168, 1, 23}},
      {"link-local only contributes nothing", {up("Ethernet", {v4(169, 254, 10, 2)})}, std::nullopt},
      {"equal scores: first listed wins",
       {up("Ethernet", {v4(192, 168, 0, 5)}), up("Ethernet 3", {v4(192, 168, 1, 5)})},
       IPv4{192, 168, 0, 5}},
      {"down and loopback never count", {down, loop, up("VPN Adapter", {v4(10, 8, 0, 2)})}, IPv4{10, 8, 0, 2}},
      {"public physical beats private virtual",
       {up("Docker NAT", {v4(192, 168, 65, 1)}), up("Ethernet", {v4(81, 2, 3, 4)}, false)},
       IPv4{81, 2, 3, 4}},
      {"IPv4-mapped form counts, pure IPv6 does not",
       {up("Ethernet", {kIPv6, mapped(10, 1, 1, 1)})},
       IPv4{10, 1, 1, 1}},
      {"broadcast breaks a class tie",
       {up("Ethernet A", {v4(10, 0, 0, 1)}, false), up("Ethernet B", {v4(10, 0, 0, 2)}, true)},
       IPv4{10, 0, 0, 2}},
      {"nothing at all", {}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pickInterfaceAddress(c.interfaces), c.want) << c.name;
}

TEST(LANAddressTest, Scores) {
  struct Case {
    IPv4 ip;
    bool isVirtual, broadcast;
    int want;
  };
  const Case cases[] = {
      {{192, 168, 1, 23}, false, true, 16}, {{172, 20, 48, 1}, true, true, 4},   {{10, 8, 0, 2}, true, false, 4},
      {{10, 8, 0, 2}, true, true, 5},       {{172, 16, 0, 1}, false, false, 13}, {{172, 31, 255, 1}, false, false, 13},
      {{172, 32, 0, 1}, false, false, 10},  {{172, 15, 0, 1}, false, false, 10}, {{8, 8, 4, 4}, true, false, 0},
      {{192, 169, 0, 1}, false, false, 10},
  };
  for (const auto& c : cases) EXPECT_EQ(scoreAddress(c.ip, c.isVirtual, c.broadcast), c.want) << fmtIP(c.ip);
}

TEST(LANAddressTest, VirtualNamesIgnoreCase) {
  for (const char* name :
       {"vEthernet (WSL)", "VPN Adapter", "VMware Network Adapter VMnet8", "VirtualBox Host-Only Network", "Tailscale",
        "NordLynx", "docker0", "veth1234", "CloudflareWARP", "ZeroTier One [abc]"})
    EXPECT_TRUE(isVirtualInterface(name)) << name;
  for (const char* name : {"Wi-Fi", "Ethernet", "eth0", "wlan0", ""}) EXPECT_FALSE(isVirtualInterface(name)) << name;
}

TEST(LANAddressTest, TextHelpers) {
  EXPECT_EQ(toLower("vEthernet ÄB-9"), "vethernet Äb-9");
  EXPECT_EQ(findSubstring("abc", ""), 0u);
  EXPECT_FALSE(contains("ab", "abc"));
  EXPECT_TRUE(contains("hyper-v switch", "hyper-v"));
  EXPECT_EQ(fmtIP({0, 10, 255, 1}), "0.10.255.1");
  EXPECT_EQ(ipv4Form(std::vector<std::uint8_t>{1, 2, 3}), std::nullopt);
}

TEST(LANAddressTest, DetectionAlwaysGivesAnAddress) {
  IPv4 ip = detectLANIP();
  EXPECT_NE(ip, (IPv4{0, 0, 0, 0}));
}

}  // namespace
}  // namespace harrowbay::redirect
