#pragma once
// Which process owns a local TCP port: a whole-table snapshot for caching and
// a live single-port query, plus the pure parsers both platforms' sources use.
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"

namespace harrowbay::platform {

// Local TCP port -> owning process ID; 0 where the owner is unknown.
using PortOwners = std::unordered_map<std::uint16_t, std::uint32_t>;

// Windows: the output of netstat -ano -p TCP. Linux: /proc/net/tcp and tcp6
// joined to the socket inodes in /proc/<pid>/fd. A port on several lines keeps
// the owner of the last.
Result<PortOwners> localPortOwners();

// The owner of `port` in the live IPv4 TCP table (first matching row), 0 if
// none or on any failure.
std::uint32_t livePortOwner(std::uint16_t port);

// Lines of `netstat -ano -p TCP` output. Lines that do not parse are skipped.
PortOwners parseNetstat(std::string_view text);

// A TCP_TABLE_OWNER_PID_ALL buffer: a little-endian row count, then 24-byte
// rows. Rows the buffer does not wholly hold are not read.
std::uint32_t portOwnerInTcpTable(std::span<const std::uint8_t> table, std::uint16_t port);

// Rows of /proc/net/tcp or /proc/net/tcp6: local port and socket inode.
struct SocketRow {
  std::uint16_t port = 0;
  std::uint64_t inode = 0;
};
std::vector<SocketRow> parseProcNetTcp(std::string_view text);

}  // namespace harrowbay::platform
