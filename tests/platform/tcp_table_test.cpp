#include "platform/tcp_table.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

namespace harrowbay::platform {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(HB_FIXTURES_DIR) + "/redirect/" + name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(NetstatTest, ParsesCapturedOutput) {
  const std::string text = readFixture("netstat_ano_tcp.txt");
  ASSERT_FALSE(text.empty());
  const PortOwners want = {{135, 1012},   {445, 4},     {5040, 6544},  {7680, 11236}, {49664, 788},
                           {49665, 624},  {8080, 9120}, {50321, 7740}, {139, 4},      {50000, 0},
                           {50412, 7740}, {50415, 0},   {50417, 3380}, {50420, 7740}};
  EXPECT_EQ(parseNetstat(text), want);
}

TEST(NetstatTest, LineRules) {
  struct Case {
    const char* name;
    const char* text;
    PortOwners want;
  };
  const Case cases[] = {
      {"listening row", "  TCP    0.0.0.0:135            0.0.0.0:0      LISTENING       1012", {{135, 1012}}},
      {"no indent, tabs", "TCP\t10.0.0.2:22\t10.0.0.9:51000\tESTABLISHED\t77\r", {{22, 77}}},
      {"bracketed IPv6", "  TCP    [::]:445     [::]:0     LISTENING     4", {{445, 4}}},
      {"IPv6 with zone", "  TCP  [fe80::1%12]:5357  [::]:0  LISTENING  4", {{5357, 4}}},
      {"heading", "  Proto  Local Address          Foreign Address        State           PID", {}},
      {"udp", "  UDP    0.0.0.0:5353           *:*                                    2044", {}},
      {"lower-case tcp", "  tcp    0.0.0.0:1 0.0.0.0:0 LISTENING 5", {}},
      {"one space indent", " TCP    0.0.0.0:1 0.0.0.0:0 LISTENING 5", {}},
      {"too few fields", "  TCP    0.0.0.0:3389  0.0.0.0:0  1200", {}},
      {"bracket without port", "  TCP  [::1]  [::]:0  LISTENING  4", {}},
      {"no colon", "  TCP  localhost  x:0  LISTENING  4", {}},
      {"port too big", "  TCP  0.0.0.0:65536  0.0.0.0:0  LISTENING  4", {}},
      {"negative pid", "  TCP  0.0.0.0:80  0.0.0.0:0  LISTENING  -4", {}},
      {"pid too big", "  TCP  0.0.0.0:80  0.0.0.0:0  LISTENING  4294967296", {}},
      {"empty port", "  TCP  0.0.0.0:  0.0.0.0:0  LISTENING  4", {}},
      {"last line wins",
       "  TCP 1.2.3.4:50000 5.6.7.8:443 ESTABLISHED 4321\n"
       "  TCP 1.2.3.4:50000 5.6.7.8:443 TIME_WAIT 0",
       {{50000, 0}}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseNetstat(c.text), c.want) << c.name;
}

std::vector<std::uint8_t> tcpTable(std::uint32_t claimedRows,
                                   const std::vector<std::pair<std::uint16_t, std::uint32_t>>& rows,
                                   std::size_t trailing = 0) {
  std::vector<std::uint8_t> b(4 + 24 * rows.size() + trailing, 0);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(claimedRows >> (8 * i));
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::size_t at = 4 + 24 * r;
    b[at] = 5;  // state: ESTABLISHED
    b[at + 8] = static_cast<std::uint8_t>(rows[r].first >> 8);
    b[at + 9] = static_cast<std::uint8_t>(rows[r].first & 0xFF);
    for (int i = 0; i < 4; ++i) b[at + 20 + i] = static_cast<std::uint8_t>(rows[r].second >> (8 * i));
  }
  return b;
}

TEST(TcpTableRowsTest, FindsTheFirstMatchingRow) {
  auto table = tcpTable(3, {{443, 10}, {50123, 4242}, {50123, 9}});
  EXPECT_EQ(portOwnerInTcpTable(table, 50123), 4242u);
  EXPECT_EQ(portOwnerInTcpTable(table, 443), 10u);
  EXPECT_EQ(portOwnerInTcpTable(table, 444), 0u);
  // The count bounds the search even when more rows follow.
  EXPECT_EQ(portOwnerInTcpTable(tcpTable(1, {{443, 10}, {8080, 11}}), 8080), 0u);
}

TEST(TcpTableRowsTest, StopsAtTheLastWholeRow) {
  // Claims four rows, holds two and a half.
  auto table = tcpTable(4, {{80, 1}, {81, 2}}, 12);
  EXPECT_EQ(portOwnerInTcpTable(table, 81), 2u);
  EXPECT_EQ(portOwnerInTcpTable(table, 0), 0u);
  EXPECT_EQ(portOwnerInTcpTable(tcpTable(0xFFFFFFFF, {}), 0), 0u);
  EXPECT_EQ(portOwnerInTcpTable(std::vector<std::uint8_t>{1, 0}, 0), 0u);
  EXPECT_EQ(portOwnerInTcpTable({}, 0), 0u);
}

TEST(ProcNetTcpTest, ParsesRowsAndSkipsTheRest) {
  const char* text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 123456 1 "
      "0000000000000000 100 0 0 10 0\n"
      "   1: 0501A8C0:C3CB 0771CBCB:01BB 06 00000000:00000000 03:00000F5A 00000000     0        0 0 3 "
      "0000000000000000\n"
      "   2: 00000000000000000000000000000000:01BD 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000 0 0 777 1\n"
      "   3: garbage\n"
      "   4: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 5 1\n";
  auto rows = parseProcNetTcp(text);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].port, 8080);
  EXPECT_EQ(rows[0].inode, 123456u);
  EXPECT_EQ(rows[1].port, 50123);
  EXPECT_EQ(rows[1].inode, 0u);
  EXPECT_EQ(rows[2].port, 445);
  EXPECT_EQ(rows[2].inode, 777u);
}

TEST(ParsersFuzzTest, RandomTextNeverBreaksThem) {
  std::mt19937 rng(7);
  const std::string alphabet = "  TCP0123456789:[]. \t\r\nLISTENINGabcdef-";
  for (int round = 0; round < 5000; ++round) {
    std::string text(rng() % 200, ' ');
    for (auto& c : text) c = alphabet[rng() % alphabet.size()];
    if (round % 2 == 0) text.insert(0, "  TCP ");
    (void)parseNetstat(text);
    (void)parseProcNetTcp(text);
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    (void)portOwnerInTcpTable(bytes, static_cast<std::uint16_t>(rng()));
  }
}

}  // namespace
}  // namespace harrowbay::platform
