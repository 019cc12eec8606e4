// The WebSocket frame reader on any bytes, in pieces of any size, with and without
// permessage-deflate. Byte 0 picks deflate and the piece size; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "capture/websocket_frames.hpp"

using harrowbay::capture::WebSocketFrameReader;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool deflate = data[0] & 1;
  const std::size_t piece = 1 + (data[0] >> 1);
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  int taken = 0;
  bool refused = false;
  WebSocketFrameReader reader(harrowbay::storage::MessageDirection::ClientToServer, deflate,
                              [&](harrowbay::storage::WebSocketMessage m) {
                                if (refused) std::abort();  // no message after the sink said stop
                                if (m.Preview.size() > WebSocketFrameReader::kPreviewBytes) std::abort();
                                refused = ++taken >= 50;
                                return !refused;
                              });
  for (std::size_t at = 0; at < bytes.size(); at += piece) reader.feed(bytes.substr(at, piece));
  if (refused && !reader.stopped()) std::abort();
  return 0;
}
