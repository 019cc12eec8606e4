#include "redirect/packet.hpp"

#include <gtest/gtest.h>

#include <random>

#include "packet_builder.hpp"

namespace harrowbay::redirect {
namespace {

using testing::buildPacket;
using testing::checksumsVerify;
using testing::ihlOf;
using testing::ipAt;
using testing::PacketSpec;
using testing::u16;

TEST(ChecksumTest, KnownValues) {
  // RFC 1071's worked example, and a textbook IPv4 header (checksum 0xB861).
  const std::vector<std::uint8_t> rfc = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(ipChecksum4(rfc), 0x220D);
  const std::vector<std::uint8_t> header = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                                            0x00, 0x00, 0xC0, 0xA8, 0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  EXPECT_EQ(ipChecksum4(header), 0xB861);
  // An odd trailing byte is the high half of a word whose low half is zero.
  EXPECT_EQ(ipChecksum4(std::vector<std::uint8_t>{0x12}), static_cast<std::uint16_t>(~0x1200));
  EXPECT_EQ(ipChecksum4({}), 0xFFFF);
}

TEST(PacketTest, IsIPv4TCP) {
  auto tcp = buildPacket({});
  EXPECT_TRUE(IsIPv4TCP(tcp));
  EXPECT_FALSE(IsIPv4TCP(std::span(tcp).first(19)));
  auto udp = tcp;
  udp[9] = 17;
  EXPECT_FALSE(IsIPv4TCP(udp));
  auto v6 = tcp;
  v6[0] = 0x60;
  EXPECT_FALSE(IsIPv4TCP(v6));
  EXPECT_FALSE(IsIPv4TCP({}));
}

TEST(PacketTest, ModifyDstRewritesAndReturnsOriginal) {
  auto p = buildPacket({.dst = {203, 0, 113, 7}, .dstPort = 443});
  auto orig = ModifyDst(p, {192, 168, 1, 10}, 8081);
  ASSERT_TRUE(orig);
  EXPECT_EQ(orig->ip, (IPv4{203, 0, 113, 7}));
  EXPECT_EQ(orig->port, 443);
  EXPECT_EQ(ipAt(p, 16), (IPv4{192, 168, 1, 10}));
  EXPECT_EQ(p[22], 0x1F);
  EXPECT_EQ(p[23], 0x91);
  EXPECT_EQ(ipAt(p, 12), (IPv4{192, 168, 1, 5}));  // source untouched
  EXPECT_TRUE(checksumsVerify(p));
}

TEST(PacketTest, ModifySrcRewritesSource) {
  auto p = buildPacket(
      {.src = {192, 168, 1, 10}, .srcPort = 8081, .dst = {192, 168, 1, 5}, .dstPort = 50123, .flags = 0x12});
  ModifySrc(p, {203, 0, 113, 7}, 443);
  EXPECT_EQ(ipAt(p, 12), (IPv4{203, 0, 113, 7}));
  EXPECT_EQ(u16(p, 20), 443);
  EXPECT_EQ(u16(p, 22), 50123);
  EXPECT_TRUE(checksumsVerify(p));
}

TEST(PacketTest, ChecksumsVerifyAcrossShapes) {
  struct Case {
    const char* name;
    PacketSpec spec;
  };
  const Case cases[] = {
      {"bare 40 bytes", {}},
      {"ip options", {.ipOptions = {0x01, 0x01, 0x01, 0x00, 0x94, 0x04, 0x00, 0x00}}},
      {"tcp options", {.tcpOptions = {0x02, 0x04, 0x05, 0xB4, 0x01, 0x03, 0x03, 0x08}}},
      {"odd payload", {.flags = 0x18, .payload = {0xAB}}},
      {"odd long payload", {.flags = 0x18, .payload = std::vector<std::uint8_t>(1001, 0xEE)}},
      {"everything", {.payload = {1, 2, 3}, .ipOptions = {1, 1, 1, 0}, .tcpOptions = {1, 1, 1, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = buildPacket(c.spec);
    ASSERT_TRUE(checksumsVerify(p));
    auto orig = ModifyDst(p, {10, 0, 0, 1}, 8080);
    ASSERT_TRUE(orig);
    EXPECT_EQ(orig->port, c.spec.dstPort);
    EXPECT_EQ(u16(p, ihlOf(p) + 2), 8080);
    EXPECT_TRUE(checksumsVerify(p));
    ModifySrc(p, {172, 16, 0, 9}, 1234);
    EXPECT_EQ(u16(p, ihlOf(p)), 1234);
    EXPECT_TRUE(checksumsVerify(p));
  }
}

TEST(PacketTest, OddSegmentIsPaddedWithZero) {
  auto odd = buildPacket({.flags = 0x18, .payload = {0x7F}});
  auto even = buildPacket({.flags = 0x18, .payload = {0x7F, 0x00}});
  for (auto* p : {&odd, &even}) (*p)[36] = (*p)[37] = 0;
  // Same words once padded; only the length in the pseudo-header differs (by 1).
  std::uint16_t a = tcpChecksum4(odd, 20, 20, odd.size());
  std::uint16_t b = tcpChecksum4(even, 20, 20, even.size());
  EXPECT_EQ(static_cast<std::uint16_t>(~a) + 1, static_cast<std::uint16_t>(~b));
}

TEST(PacketTest, TotalLengthBoundsTheSegment) {
  // Trailing padding past the total length is not checksummed, nor changed.
  auto padded = buildPacket({.flags = 0x18, .payload = {1, 2, 3, 4}});
  padded.insert(padded.end(), {0xDE, 0xAD, 0xBE, 0xEF});
  ASSERT_TRUE(ModifyDst(padded, {10, 1, 2, 3}, 80));
  EXPECT_TRUE(checksumsVerify(padded));
  EXPECT_EQ(padded.back(), 0xEF);
  std::vector<std::uint8_t> exact(padded.begin(), padded.end() - 4);
  EXPECT_TRUE(checksumsVerify(exact));

  // A total length beyond the buffer: the bytes present are checksummed.
  auto cut = buildPacket({.flags = 0x18, .payload = std::vector<std::uint8_t>(10, 7)});
  cut.resize(cut.size() - 5);
  ASSERT_TRUE(ModifyDst(cut, {10, 1, 2, 3}, 80));
  EXPECT_TRUE(checksumsVerify(cut));
}

TEST(PacketTest, UnrewritablePacketsAreLeftAlone) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
  };
  auto base = buildPacket({});
  const std::vector<std::uint8_t> shortBy1(base.begin(), base.end() - 1);
  auto smallIhl = base;
  smallIhl[0] = 0x44;
  auto ihlPastEnd = base;
  ihlPastEnd[0] = 0x4F;  // 60-byte header in a 40-byte packet
  auto totalBelowHeader = base;
  totalBelowHeader[2] = 0;
  totalBelowHeader[3] = 12;
  auto totalCutsTCPHeader = base;
  totalCutsTCPHeader[3] = 30;
  const Case cases[] = {
      {"39 bytes", shortBy1},
      {"ihl below 20", smallIhl},
      {"ihl past end", ihlPastEnd},
      {"total length below ihl", totalBelowHeader},
      {"total length cuts tcp header", totalCutsTCPHeader},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = c.packet;
    EXPECT_FALSE(ModifyDst(p, {1, 2, 3, 4}, 5));
    EXPECT_EQ(p, c.packet);
    ModifySrc(p, {1, 2, 3, 4}, 5);
    EXPECT_EQ(p, c.packet);
  }
}

TEST(PacketTest, TcpChecksumClampsBounds) {
  auto p = buildPacket({});
  EXPECT_EQ(tcpChecksum4(p, 20, 20, 10'000), tcpChecksum4(p, 20, 20, p.size()));
  EXPECT_NO_FATAL_FAILURE(tcpChecksum4(p, 20, 50, 30));
  EXPECT_EQ(tcpChecksum4(std::span(p).first(10), 20, 20, 40), 0);
}

TEST(PacketTest, RandomBuffersNeverReadOutOfRange) {
  std::mt19937 rng(20240601);
  auto byte = [&] { return static_cast<std::uint8_t>(rng() & 0xFF); };
  for (int round = 0; round < 20000; ++round) {
    std::vector<std::uint8_t> buf(rng() % 120);
    for (auto& b : buf) b = byte();
    if (!buf.empty() && round % 2 == 0) buf[0] = static_cast<std::uint8_t>(0x40 | (rng() % 16));
    if (buf.size() > 9 && round % 3 != 0) buf[9] = 6;
    if (buf.size() > 3 && round % 4 == 0) {
      buf[2] = 0;
      buf[3] = static_cast<std::uint8_t>(buf.size() + rng() % 8 - 4);
    }
    const auto before = buf;
    // An exactly sized heap buffer lets the sanitizer build catch a stray read.
    (void)IsIPv4TCP(buf);
    auto orig = ModifyDst(buf, {10, 0, 0, 1}, 8080);
    ASSERT_EQ(buf.size(), before.size());
    if (!orig) {
      ASSERT_EQ(buf, before);
      continue;
    }
    ASSERT_TRUE(checksumsVerify(buf));
    ModifySrc(buf, {10, 0, 0, 2}, 443);
    ASSERT_TRUE(checksumsVerify(buf));
  }
}

}  // namespace
}  // namespace harrowbay::redirect

namespace harrowbay::redirect {
namespace {

// RFC 1071 word by word, as the checksum is defined.
std::uint16_t referenceChecksum(const std::vector<std::uint8_t>& data) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < data.size(); i += 2)
    sum += static_cast<std::uint32_t>(data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
  while (sum > 0xFFFF) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

TEST(IPChecksumTest, AgreesWithTheWordByWordSumAtEveryLengthAndAlignment) {
  std::vector<std::uint8_t> bytes(65535 + 7);
  std::uint32_t x = 12345;
  for (auto& b : bytes) b = static_cast<std::uint8_t>((x = x * 1103515245 + 12345) >> 16);
  for (std::size_t offset : {0, 1, 3}) {
    for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 17, 1460, 1461, 65535}) {
      std::vector<std::uint8_t> run(bytes.begin() + offset, bytes.begin() + offset + len);
      EXPECT_EQ(ipChecksum4(std::span(bytes).subspan(offset, len)), referenceChecksum(run))
          << "offset " << offset << " length " << len;
    }
  }
  std::vector<std::uint8_t> ones(65535, 0xFF);  // the largest sums carry the most
  EXPECT_EQ(ipChecksum4(ones), referenceChecksum(ones));
}

}  // namespace
}  // namespace harrowbay::redirect
