#pragma once
// The LAN address diverted packets are sent to: the local end of the default
// route, else the best-scoring address of a physical interface.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/interfaces.hpp"
#include "redirect/packet.hpp"

namespace harrowbay::redirect {

// Interface-name words that mark an adapter as virtual (case ignored).
inline constexpr std::array<std::string_view, 15> virtualKeywords = {
    "virtual", "vpn",    "vmware", "vbox",     "hyper-v",   "vEthernet",  "veth",    "docker",
    "hamachi", "tunnel", "wgcf",   "zerotier", "tailscale", "cloudflare", "nordlynx"};

// Never fails; logs which way the address was found, 127.0.0.1 at worst.
IPv4 detectLANIP();
std::optional<IPv4> detectViaUDP();
std::optional<IPv4> scanInterfaces();

// The pure half of scanInterfaces: skips loopback and down interfaces and
// link-local addresses; the first address with the highest score wins.
std::optional<IPv4> pickInterfaceAddress(const std::vector<platform::NetInterface>& interfaces);
// 15/14/13/10 for 192.168/10/172.16-31/other (5/4/3/0 when virtual), +1 broadcast.
int scoreAddress(const IPv4& ip, bool isVirtual, bool broadcast);
bool isVirtualInterface(std::string_view name);
// A 4-byte address, or the IPv4-mapped form of a 16-byte one.
std::optional<IPv4> ipv4Form(std::span<const std::uint8_t> address);

std::string::size_type findSubstring(std::string_view s, std::string_view substr);
bool contains(std::string_view s, std::string_view substr);
// ASCII A-Z to a-z; every other byte unchanged.
std::string toLower(std::string_view s);
std::string fmtIP(const IPv4& ip);

}  // namespace harrowbay::redirect
