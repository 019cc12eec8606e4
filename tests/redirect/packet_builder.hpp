#pragma once
// Builds IPv4/TCP packets with valid checksums for the redirect tests.
#include <cstdint>
#include <vector>

#include "redirect/packet.hpp"

namespace harrowbay::redirect::testing {

struct PacketSpec {
  IPv4 src{192, 168, 1, 5};
  std::uint16_t srcPort = 50123;
  IPv4 dst{203, 0, 113, 7};
  std::uint16_t dstPort = 443;
  std::uint8_t flags = 0x02;  // SYN
  std::vector<std::uint8_t> payload{};
  std::vector<std::uint8_t> ipOptions{};   // multiple of 4 bytes
  std::vector<std::uint8_t> tcpOptions{};  // multiple of 4 bytes
  std::uint8_t protocol = 6;
};

inline std::vector<std::uint8_t> buildPacket(const PacketSpec& s) {
  const std::size_t ihl = 20 + s.ipOptions.size();
  const std::size_t tcpLen = 20 + s.tcpOptions.size();
  std::vector<std::uint8_t> p(ihl + tcpLen + s.payload.size(), 0);
  p[0] = static_cast<std::uint8_t>(0x40 | (ihl / 4));
  p[2] = static_cast<std::uint8_t>(p.size() >> 8);
  p[3] = static_cast<std::uint8_t>(p.size() & 0xFF);
  p[8] = 64;
  p[9] = s.protocol;
  std::copy(s.src.begin(), s.src.end(), p.begin() + 12);
  std::copy(s.dst.begin(), s.dst.end(), p.begin() + 16);
  std::copy(s.ipOptions.begin(), s.ipOptions.end(), p.begin() + 20);
  p[ihl] = static_cast<std::uint8_t>(s.srcPort >> 8);
  p[ihl + 1] = static_cast<std::uint8_t>(s.srcPort & 0xFF);
  p[ihl + 2] = static_cast<std::uint8_t>(s.dstPort >> 8);
  p[ihl + 3] = static_cast<std::uint8_t>(s.dstPort & 0xFF);
  p[ihl + 4] = 0x12;  // sequence number, any
  p[ihl + 12] = static_cast<std::uint8_t>((tcpLen / 4) << 4);
  p[ihl + 13] = s.flags;
  p[ihl + 14] = 0xFA;  // window
  std::copy(s.tcpOptions.begin(), s.tcpOptions.end(), p.begin() + ihl + 20);
  std::copy(s.payload.begin(), s.payload.end(), p.begin() + ihl + tcpLen);
  // Give it valid checksums by rewriting to the same addresses.
  ModifySrc(p, s.src, s.srcPort);
  return p;
}

inline std::uint16_t u16(const std::vector<std::uint8_t>& p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

inline std::size_t ihlOf(const std::vector<std::uint8_t>& p) { return (p[0] & 0x0F) * 4u; }

inline IPv4 ipAt(const std::vector<std::uint8_t>& p, std::size_t at) {
  return {p[at], p[at + 1], p[at + 2], p[at + 3]};
}

// A correct pair of checksums verifies to zero.
inline bool checksumsVerify(const std::vector<std::uint8_t>& p) {
  std::size_t ihl = ihlOf(p);
  std::size_t end = std::min<std::size_t>(u16(p, 2), p.size());
  return ipChecksum4(std::span(p).first(ihl)) == 0 && tcpChecksum4(p, ihl, ihl, end) == 0;
}

}  // namespace harrowbay::redirect::testing
