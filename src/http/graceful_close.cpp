#include "http/graceful_close.hpp"

#include <array>

namespace harrowbay::http {

namespace {

constexpr std::chrono::milliseconds kLingerTime{500};
constexpr std::size_t kLingerBytes = 256 * 1024;

}  // namespace

void closeGracefully(Conn& conn) {
  conn.closeWrite();
  // One wait in all: a peer trickling bytes must not keep a closing connection alive.
  const auto deadline = std::chrono::steady_clock::now() + kLingerTime;
  std::array<char, 16 * 1024> scratch;
  std::size_t drained = 0;
  while (drained < kLingerBytes) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    conn.setReadTimeout(left);
    Result<std::size_t> got = conn.read(scratch.data(), scratch.size());
    if (!got.ok() || *got == 0) break;
    drained += *got;
  }
  conn.close();
}

}  // namespace harrowbay::http
