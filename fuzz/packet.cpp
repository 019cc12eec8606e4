// Packet rewriting: any byte run, rewritten in both directions; a rewritten packet must carry
// checksums that verify. Bytes 0-11 are the new addresses and ports; the rest is the packet.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "redirect/packet.hpp"

using namespace harrowbay::redirect;

namespace {

void checkChecksums(std::span<const std::uint8_t> p) {
  std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
  std::size_t end = std::min<std::size_t>((std::size_t(p[2]) << 8) | p[3], p.size());
  if (ipChecksum4(p.first(ihl)) != 0) std::abort();
  if (tcpChecksum4(p, ihl, ihl, end) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 12) return 0;
  IPv4 dst, src;
  std::memcpy(dst.data(), data, 4);
  std::memcpy(src.data(), data + 4, 4);
  const std::uint16_t dstPort = std::uint16_t(data[8] << 8 | data[9]);
  const std::uint16_t srcPort = std::uint16_t(data[10] << 8 | data[11]);
  std::vector<std::uint8_t> packet(data + 12, data + size);
  const std::vector<std::uint8_t> original = packet;

  (void)IsIPv4TCP(packet);
  auto was = ModifyDst(packet, dst, dstPort);
  if (!was) {
    if (packet != original) std::abort();  // refused packets stay untouched
    ModifySrc(packet, src, srcPort);
    if (packet != original) std::abort();
    return 0;
  }
  checkChecksums(packet);
  ModifySrc(packet, src, srcPort);
  checkChecksums(packet);
  // Putting the destination back gives the original destination fields.
  auto now = ModifyDst(packet, was->ip, was->port);
  if (!now || now->ip != dst || now->port != dstPort) std::abort();
  return 0;
}
