// What watching a WebSocket costs the relay: the frame reader over a stream of client (masked)
// frames in the relay's 16 KiB reads, beside the copy the relay makes of those bytes anyway.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "capture/websocket_frames.hpp"

namespace {

using harrowbay::capture::WebSocketFrameReader;
using harrowbay::storage::MessageDirection;
using harrowbay::storage::WebSocketMessage;

constexpr std::size_t kStreamBytes = 4 << 20;
constexpr std::size_t kReadSize = 16 * 1024;

void appendFrame(std::string& out, std::string_view payload, bool compressed) {
  out += static_cast<char>(0x80 | (compressed ? 0x40 : 0) | 0x1);
  if (payload.size() < 126) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    for (int shift : {8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
}

// Text messages of `size` bytes, plain or deflated the way a sender would, up to kStreamBytes.
std::string stream(std::size_t size, bool compressed) {
  std::string text;
  while (text.size() < size) text += "{\"seq\":12345,\"price\":101.25,\"symbol\":\"ABC\"} ";
  text.resize(size);
  std::string payload = text;
  z_stream z{};
  if (compressed) {
    deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  }
  std::string out;
  while (out.size() < kStreamBytes) {
    if (compressed) {
      payload.assign(text.size() + 64, '\0');
      z.next_in = reinterpret_cast<Bytef*>(text.data());
      z.avail_in = static_cast<uInt>(text.size());
      z.next_out = reinterpret_cast<Bytef*>(payload.data());
      z.avail_out = static_cast<uInt>(payload.size());
      deflate(&z, Z_SYNC_FLUSH);
      payload.resize(payload.size() - z.avail_out - 4);
    }
    appendFrame(out, payload, compressed);
  }
  if (compressed) deflateEnd(&z);
  return out;
}

// Argument 0: message size; argument 1: deflated (1) or not (0).
void BM_WatchClientFrames(benchmark::State& state) {
  const std::string bytes = stream(static_cast<std::size_t>(state.range(0)), state.range(1) != 0);
  for (auto _ : state) {
    std::size_t messages = 0;
    WebSocketFrameReader reader(MessageDirection::ClientToServer, state.range(1) != 0, [&](WebSocketMessage m) {
      benchmark::DoNotOptimize(m);
      ++messages;
      return true;
    });
    for (std::size_t at = 0; at < bytes.size(); at += kReadSize) {
      reader.feed(std::string_view(bytes).substr(at, kReadSize));
    }
    benchmark::DoNotOptimize(messages);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_WatchClientFrames)->ArgsProduct({{64, 4096, 1 << 20}, {0, 1}})->Unit(benchmark::kMillisecond);

// The direct path: the relay's copy of the same bytes, read by read.
void BM_RelayCopyOnly(benchmark::State& state) {
  const std::string bytes = stream(4096, false);
  std::vector<char> buf(kReadSize);
  for (auto _ : state) {
    for (std::size_t at = 0; at < bytes.size(); at += kReadSize) {
      const std::size_t n = std::min(kReadSize, bytes.size() - at);
      std::memcpy(buf.data(), bytes.data() + at, n);
      benchmark::DoNotOptimize(buf.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RelayCopyOnly)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
