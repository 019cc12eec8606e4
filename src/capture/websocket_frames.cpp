#include "capture/websocket_frames.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <utility>

namespace harrowbay::capture {
namespace {

constexpr int kContinuation = 0x0;
constexpr int kText = 0x1;
constexpr int kBinary = 0x2;
constexpr int kClose = 0x8;
constexpr int kPing = 0x9;
constexpr int kPong = 0xA;
constexpr std::size_t kMaxControlPayload = 125;

const char* typeName(int opcode) {
  switch (opcode) {
    case kText:
      return "text";
    case kBinary:
      return "binary";
    case kClose:
      return "close";
    case kPing:
      return "ping";
    default:
      return "pong";
  }
}

}  // namespace

// One raw-DEFLATE stream per direction: without "no_context_takeover" each message may refer
// to the ones before it, so every compressed byte goes through, even past the preview.
struct WebSocketFrameReader::Inflater {
  Inflater() : initialised(inflateInit2(&stream, -MAX_WBITS) == Z_OK), usable(initialised) {}
  ~Inflater() {
    if (initialised) inflateEnd(&stream);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  void feed(std::string_view in, std::string& preview) {
    if (!usable) return;
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    std::array<char, 16 * 1024> out;
    while (usable) {
      stream.next_out = reinterpret_cast<Bytef*>(out.data());
      stream.avail_out = static_cast<uInt>(out.size());
      const int rc = inflate(&stream, Z_SYNC_FLUSH);
      const std::size_t made = out.size() - stream.avail_out;
      inflated += made;
      preview.append(out.data(), std::min(made, kPreviewBytes - std::min(kPreviewBytes, preview.size())));
      if (rc == Z_STREAM_END) {
        // A final block: the sender starts afresh with the next message.
        inflateReset(&stream);
        if (stream.avail_in == 0) return;
        continue;
      }
      if ((rc != Z_OK && rc != Z_BUF_ERROR) || inflated > kInflateBudget) usable = false;
      if (stream.avail_out != 0) return;  // all the input it can take is in
    }
  }

  z_stream stream{};
  const bool initialised;
  bool usable;
  std::uint64_t inflated = 0;
};

WebSocketFrameReader::WebSocketFrameReader(storage::MessageDirection direction, bool deflate, Sink sink)
    : direction_(direction), deflate_(deflate), sink_(std::move(sink)) {
  if (deflate_) inflater_ = std::make_unique<Inflater>();
}

WebSocketFrameReader::~WebSocketFrameReader() = default;

void WebSocketFrameReader::feed(std::string_view bytes) {
  while (!bytes.empty() && !stopped_) {
    if (!inPayload_) {
      header_.push_back(bytes.front());
      bytes.remove_prefix(1);
      if (headerDone() && remaining_ == 0) frameDone();
      continue;
    }
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    payload(bytes.substr(0, take));
    bytes.remove_prefix(take);
    remaining_ -= take;
    if (remaining_ == 0) frameDone();
  }
}

// True once header_ holds a whole, acceptable frame header; a bad one stops the reader.
bool WebSocketFrameReader::headerDone() {
  if (header_.size() < 2) return false;
  const auto b0 = static_cast<unsigned char>(header_[0]);
  const auto b1 = static_cast<unsigned char>(header_[1]);
  const std::size_t lengthBytes = (b1 & 0x7F) == 126 ? 2 : (b1 & 0x7F) == 127 ? 8 : 0;
  const bool masked = (b1 & 0x80) != 0;
  if (header_.size() < 2 + lengthBytes + (masked ? 4 : 0)) return false;

  std::uint64_t length = b1 & 0x7F;
  if (lengthBytes) {
    length = 0;
    for (std::size_t i = 0; i < lengthBytes; ++i) length = (length << 8) | static_cast<unsigned char>(header_[2 + i]);
  }
  const bool fin = (b0 & 0x80) != 0;
  const bool rsv1 = (b0 & 0x40) != 0;
  const int opcode = b0 & 0x0F;
  bool ok = (b0 & 0x30) == 0 && (lengthBytes != 8 || (length >> 63) == 0);
  if (opcode >= kClose) {
    ok = ok && opcode <= kPong && fin && !rsv1 && length <= kMaxControlPayload;
  } else if (opcode == kContinuation) {
    ok = ok && messageOpcode_ != 0 && !rsv1;
  } else {
    ok = ok && opcode <= kBinary && messageOpcode_ == 0 && (!rsv1 || deflate_);
  }
  if (!ok) {
    stopped_ = true;
    return false;
  }

  fin_ = fin;
  opcode_ = opcode;
  masked_ = masked;
  if (masked) std::copy_n(header_.data() + 2 + lengthBytes, 4, mask_);
  remaining_ = length;
  offset_ = 0;
  inPayload_ = true;
  if (opcode == kText || opcode == kBinary) {
    messageOpcode_ = opcode;
    messageCompressed_ = rsv1;
    messageSize_ = 0;
    messagePreview_.clear();
  }
  return true;
}

void WebSocketFrameReader::payload(std::string_view bytes) {
  const bool control = opcode_ >= kClose;
  const bool inflating = !control && messageCompressed_ && inflater_ && inflater_->usable;
  // Only the bytes something reads are unmasked.
  const std::size_t wanted =
      control || inflating ? bytes.size() : std::min(bytes.size(), kPreviewBytes - messagePreview_.size());
  std::string plain(bytes.substr(0, wanted));
  if (masked_) {
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(plain[i] ^ mask_[(offset_ + i) % 4]);
  }
  offset_ += bytes.size();
  if (control) {
    control_ += plain;
    return;
  }
  messageSize_ += bytes.size();
  if (inflating) {
    inflater_->feed(plain, messagePreview_);
  } else if (!messageCompressed_) {
    messagePreview_ += plain;
  }
}

void WebSocketFrameReader::frameDone() {
  inPayload_ = false;
  header_.clear();
  if (opcode_ >= kClose) {
    std::string payload = std::exchange(control_, {});
    const std::size_t size = payload.size();
    emit(opcode_, size, false, std::move(payload));
    return;
  }
  if (!fin_) return;
  if (messageCompressed_ && inflater_) {
    // The four bytes the sender took off the end of each compressed message.
    static constexpr char kTail[] = {0x00, 0x00, static_cast<char>(0xFF), static_cast<char>(0xFF)};
    inflater_->feed(std::string_view(kTail, sizeof kTail), messagePreview_);
  }
  const int opcode = std::exchange(messageOpcode_, 0);
  std::string preview = std::exchange(messagePreview_, {});
  emit(opcode, messageSize_, messageCompressed_, std::move(preview));
}

void WebSocketFrameReader::emit(int opcode, std::uint64_t size, bool compressed, std::string preview) {
  storage::WebSocketMessage message;
  message.Direction = direction_;
  message.Time = std::chrono::system_clock::now();
  message.Type = typeName(opcode);
  message.Size = size;
  message.Compressed = compressed;
  message.Preview = std::move(preview);
  if (!sink_(std::move(message))) stopped_ = true;
}

}  // namespace harrowbay::capture
