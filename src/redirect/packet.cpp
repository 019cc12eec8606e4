#include "redirect/packet.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace harrowbay::redirect {

namespace {

constexpr std::size_t kMinIPHeader = 20;
constexpr std::size_t kMinTCPHeader = 20;
constexpr std::uint8_t kProtoTCP = 6;

std::uint16_t readU16(std::span<const std::uint8_t> p, std::size_t at) {
  return static_cast<std::uint16_t>((p[at] << 8) | p[at + 1]);
}

std::uint64_t sumWords(std::span<const std::uint8_t> data) {
  std::uint64_t sum = 0;
  std::size_t i = 0;
  // Eight bytes at a time in the machine's own byte order, folded and swapped
  // back at the end (RFC 1071: the sum is independent of byte order). Large
  // loopback segments pass here on every diverted packet.
  std::uint64_t native = 0;
  for (; i + 8 <= data.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, data.data() + i, 8);
    native += (w & 0xFFFFFFFF) + (w >> 32);
  }
  while (native > 0xFFFF) native = (native & 0xFFFF) + (native >> 16);
  if constexpr (std::endian::native == std::endian::little) native = (native >> 8) | ((native & 0xFF) << 8);
  sum += native;
  for (; i + 1 < data.size(); i += 2) sum += readU16(data, i);
  if (i < data.size()) sum += static_cast<std::uint64_t>(data[i]) << 8;
  return sum;
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

// Header length and TCP segment end of a packet both rewriters may touch:
// the TCP header must fit in the buffer and inside the datagram's own length.
struct Layout {
  std::size_t ihl;
  std::size_t tcpEnd;
};

std::optional<Layout> rewritableLayout(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return std::nullopt;
  std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
  if (ihl < kMinIPHeader || packet.size() < ihl + kMinTCPHeader) return std::nullopt;
  std::size_t tcpEnd = std::min<std::size_t>(readU16(packet, 2), packet.size());
  if (tcpEnd < ihl + kMinTCPHeader) return std::nullopt;
  return Layout{ihl, tcpEnd};
}

void repairChecksums(std::span<std::uint8_t> packet, const Layout& l) {
  packet[10] = 0;
  packet[11] = 0;
  binaryBigEndianPutUint16(packet.subspan(10).first<2>(), ipChecksum4(packet.first(l.ihl)));
  packet[l.ihl + 16] = 0;
  packet[l.ihl + 17] = 0;
  binaryBigEndianPutUint16(packet.subspan(l.ihl + 16).first<2>(), tcpChecksum4(packet, l.ihl, l.ihl, l.tcpEnd));
}

}  // namespace

bool IsIPv4TCP(std::span<const std::uint8_t> packet) {
  return packet.size() >= kMinIPHeader && (packet[0] >> 4) == 4 && packet[9] == kProtoTCP;
}

std::optional<Endpoint> ModifyDst(std::span<std::uint8_t> packet, const IPv4& dstIP, std::uint16_t dstPort) {
  auto layout = rewritableLayout(packet);
  if (!layout) return std::nullopt;
  Endpoint orig;
  std::memcpy(orig.ip.data(), packet.data() + 16, 4);
  orig.port = readU16(packet, layout->ihl + 2);
  std::memcpy(packet.data() + 16, dstIP.data(), 4);
  binaryBigEndianPutUint16(packet.subspan(layout->ihl + 2).first<2>(), dstPort);
  repairChecksums(packet, *layout);
  return orig;
}

void ModifySrc(std::span<std::uint8_t> packet, const IPv4& srcIP, std::uint16_t srcPort) {
  auto layout = rewritableLayout(packet);
  if (!layout) return;
  std::memcpy(packet.data() + 12, srcIP.data(), 4);
  binaryBigEndianPutUint16(packet.subspan(layout->ihl).first<2>(), srcPort);
  repairChecksums(packet, *layout);
}

std::uint16_t ipChecksum4(std::span<const std::uint8_t> data) { return fold(sumWords(data)); }

std::uint16_t tcpChecksum4(std::span<const std::uint8_t> packet, std::size_t /*ihl*/, std::size_t tcpStart,
                           std::size_t tcpEnd) {
  if (packet.size() < kMinIPHeader) return 0;
  tcpEnd = std::min(tcpEnd, packet.size());
  tcpStart = std::min(tcpStart, tcpEnd);
  std::size_t len = tcpEnd - tcpStart;
  // The 12-byte pseudo-header has even length, so summing it apart from the
  // segment gives the same result as checksumming the joined run.
  std::uint64_t sum = sumWords(packet.subspan(12, 8));
  sum += kProtoTCP;
  sum += static_cast<std::uint16_t>(len);
  sum += sumWords(packet.subspan(tcpStart, len));
  return fold(sum);
}

void binaryBigEndianPutUint16(std::span<std::uint8_t, 2> place, std::uint16_t value) {
  place[0] = static_cast<std::uint8_t>(value >> 8);
  place[1] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace harrowbay::redirect
