#include "platform/tcp_table.hpp"

#include <charconv>
#include <string>

namespace harrowbay::platform {

namespace {

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    std::size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

template <typename T>
bool parseUnsigned(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && end == s.data() + s.size();
}

std::uint32_t readLE32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

std::string_view netstatPortText(std::string_view local) {
  if (local.starts_with('[')) {
    std::size_t at = local.rfind("]:");
    return at == std::string_view::npos ? std::string_view() : local.substr(at + 2);
  }
  std::size_t at = local.rfind(':');
  return at == std::string_view::npos ? std::string_view() : local.substr(at + 1);
}

}  // namespace

PortOwners parseNetstat(std::string_view text) {
  PortOwners owners;
  owners.reserve(128);
  forEachLine(text, [&](std::string_view line) {
    if (!line.starts_with("  TCP") && !line.starts_with("TCP")) return;
    auto f = fields(line);
    if (f.size() < 5) return;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    if (!parseUnsigned(netstatPortText(f[1]), port) || !parseUnsigned(f.back(), pid)) return;
    owners[port] = pid;
  });
  return owners;
}

std::uint32_t portOwnerInTcpTable(std::span<const std::uint8_t> table, std::uint16_t port) {
  constexpr std::size_t kRow = 24;
  if (table.size() < 4) return 0;
  std::uint32_t count = readLE32(table, 0);
  std::size_t whole = (table.size() - 4) / kRow;
  for (std::size_t i = 0; i < count && i < whole; ++i) {
    std::size_t row = 4 + kRow * i;
    if (table[row + 8] == (port >> 8) && table[row + 9] == (port & 0xFF)) return readLE32(table, row + 20);
  }
  return 0;
}

std::vector<SocketRow> parseProcNetTcp(std::string_view text) {
  std::vector<SocketRow> rows;
  forEachLine(text, [&](std::string_view line) {
    // "  0: 0100007F:1F90 00000000:0000 0A ... uid timeout inode ..."
    auto f = fields(line);
    if (f.size() < 10 || !f[0].ends_with(':')) return;
    std::size_t colon = f[1].rfind(':');
    if (colon == std::string_view::npos) return;
    SocketRow row;
    if (!parseUnsigned(f[1].substr(colon + 1), row.port, 16) || !parseUnsigned(f[9], row.inode)) return;
    rows.push_back(row);
  });
  return rows;
}

}  // namespace harrowbay::platform
