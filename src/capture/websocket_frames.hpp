#pragma once
// Reads the WebSocket frames of one direction of a joined connection, as copies of the bytes
// go by, and hands on each whole message: fragments reassembled, control frames taken as they
// come between them, permessage-deflate payloads inflated for the preview. Nothing it reads
// is changed, and a frame it cannot parse only ends the reading.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storage/stream_log.hpp"

namespace harrowbay::capture {

class WebSocketFrameReader {
 public:
  static constexpr std::size_t kPreviewBytes = 1024;
  // Inflated bytes per direction after which compressed payloads get no preview: the CPU a
  // small compressed stream can demand stays bounded.
  static constexpr std::uint64_t kInflateBudget = 64ull * 1024 * 1024;

  // The sink returns false when it takes no more messages; the reader then stops.
  using Sink = std::function<bool(storage::WebSocketMessage)>;

  // `deflate`: the handshake agreed on permessage-deflate.
  WebSocketFrameReader(storage::MessageDirection direction, bool deflate, Sink sink);
  ~WebSocketFrameReader();
  WebSocketFrameReader(const WebSocketFrameReader&) = delete;
  WebSocketFrameReader& operator=(const WebSocketFrameReader&) = delete;

  void feed(std::string_view bytes);
  // Reading ended: bad framing, or the sink took no more.
  bool stopped() const { return stopped_; }

 private:
  struct Inflater;
  bool headerDone();
  void payload(std::string_view bytes);
  void frameDone();
  void emit(int opcode, std::uint64_t size, bool compressed, std::string preview);

  storage::MessageDirection direction_;
  bool deflate_;
  Sink sink_;
  bool stopped_ = false;

  // The frame being read.
  std::string header_;
  std::uint64_t remaining_ = 0;
  std::uint64_t offset_ = 0;  // payload bytes of this frame read so far (for the mask)
  bool inPayload_ = false;
  bool fin_ = false;
  int opcode_ = 0;
  bool masked_ = false;
  unsigned char mask_[4] = {};

  // The data message being reassembled.
  int messageOpcode_ = 0;  // 0: none open
  bool messageCompressed_ = false;
  std::uint64_t messageSize_ = 0;
  std::string messagePreview_;

  std::string control_;  // a control frame's payload (at most 125 bytes)
  std::unique_ptr<Inflater> inflater_;
};

}  // namespace harrowbay::capture
