#include "capture/websocket_frames.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

namespace harrowbay::capture {
namespace {

using storage::MessageDirection;
using storage::WebSocketMessage;

constexpr int kText = 1, kBinary = 2, kContinuation = 0, kClose = 8, kPing = 9, kPong = 10;

// One frame as a peer would send it; a client's frames are masked.
std::string frame(int opcode, std::string_view payload, bool fin = true, bool masked = false, bool rsv1 = false) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | (rsv1 ? 0x40 : 0) | opcode);
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    out += static_cast<char>(maskBit | static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(maskBit | 126);
    for (int shift : {8, 0}) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((payload.size() >> shift) & 0xFF);
  }
  const unsigned char key[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (masked) out.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  }
  return out;
}

// permessage-deflate as a sender does it: one raw-DEFLATE stream across messages, each
// message flushed and its trailing 00 00 FF FF taken off.
class Deflater {
 public:
  Deflater() { deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY); }
  ~Deflater() { deflateEnd(&z_); }
  std::string message(std::string_view text) {
    std::string out(text.size() + 64, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z_.avail_in = static_cast<uInt>(text.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    deflate(&z_, Z_SYNC_FLUSH);
    out.resize(out.size() - z_.avail_out - 4);
    return out;
  }

 private:
  z_stream z_{};
};

struct Seen {
  std::string type;
  std::uint64_t size;
  std::string preview;
  bool compressed = false;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << s.type << "/" << s.size << "/" << s.preview << (s.compressed ? "/z" : "");
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(WebSocketFrameReader, ReadsMessagesWhateverTheReadSizes) {
  const std::string big = repeat("0123456789", 7000);  // 64-bit length form
  Deflater deflater;
  const std::string first = deflater.message(repeat("hello deflate ", 20));
  const std::string second = deflater.message(repeat("hello deflate ", 21));  // refers back to the first
  struct Case {
    const char* name;
    std::string bytes;
    bool deflate;
    std::vector<Seen> expected;
    bool stops;
  };
  const std::vector<Case> cases = {
      {"server text, unmasked", frame(kText, "hi there"), false, {{"text", 8, "hi there"}}, false},
      {"client binary, masked",
       frame(kBinary, std::string("\x00\x01\xFE\xFF", 4), true, true),
       false,
       {{"binary", 4, std::string("\x00\x01\xFE\xFF", 4)}},
       false},
      {"fragments with control frames between",
       frame(kText, "Hel", false, true) + frame(kPing, "p1", true, true) + frame(kContinuation, "lo ", false, true) +
           frame(kPong, "", true, true) + frame(kContinuation, "world", true, true),
       false,
       {{"ping", 2, "p1"}, {"pong", 0, ""}, {"text", 11, "Hello world"}},
       false},
      {"long payloads keep a prefix",
       frame(kBinary, std::string(300, 'x')) + frame(kText, big),
       false,
       {{"binary", 300, std::string(300, 'x')}, {"text", big.size(), big.substr(0, 1024)}},
       false},
      {"close with code and reason",
       frame(kClose,
             std::string("\x03\xE8"
                         "bye",
                         5),
             true, true),
       false,
       {{"close", 5,
         std::string("\x03\xE8"
                     "bye",
                     5)}},
       false},
      {"compressed messages inflated across the shared window",
       frame(kText, first, true, true, true) + frame(kText, second, true, true, true),
       true,
       {{"text", first.size(), repeat("hello deflate ", 20), true},
        {"text", second.size(), repeat("hello deflate ", 21), true}},
       false},
      {"compressed bit without the extension", frame(kText, "x", true, false, true), false, {}, true},
      {"reserved bits",
       frame(kText, "ok") + std::string("\xA1\x00", 2) + frame(kText, "lost"),
       false,
       {{"text", 2, "ok"}},
       true},
      {"continuation with nothing open", frame(kContinuation, "x"), false, {}, true},
      {"new message inside a fragmented one", frame(kText, "a", false) + frame(kText, "b"), false, {}, true},
      {"fragmented control frame", frame(kPing, "x", false), false, {}, true},
      {"control frame too long", frame(kPing, std::string(126, 'x')), false, {}, true},
      {"unknown opcode", frame(3, "x"), false, {}, true},
      {"HTTP instead of frames", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, {}, true},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", read size " + std::to_string(chunk));
      std::vector<Seen> seen;
      WebSocketFrameReader reader(MessageDirection::ServerToClient, c.deflate, [&](WebSocketMessage m) {
        EXPECT_EQ(m.Direction, MessageDirection::ServerToClient);
        seen.push_back({m.Type, m.Size, m.Preview, m.Compressed});
        return true;
      });
      for (std::size_t at = 0; at < c.bytes.size(); at += chunk)
        reader.feed(std::string_view(c.bytes).substr(at, chunk));
      EXPECT_EQ(seen, c.expected);
      EXPECT_EQ(reader.stopped(), c.stops);
    }
  }
}

TEST(WebSocketFrameReader, BadCompressedDataLeavesPreviewsEmptyButKeepsReading) {
  std::vector<Seen> seen;
  WebSocketFrameReader reader(MessageDirection::ClientToServer, true, [&](WebSocketMessage m) {
    seen.push_back({m.Type, m.Size, m.Preview, m.Compressed});
    return true;
  });
  reader.feed(frame(kBinary, "\xFF\xFF\xFF\xFF not deflate", true, true, true) + frame(kText, "plain", true, true));
  EXPECT_EQ(seen, (std::vector<Seen>{{"binary", 16, "", true}, {"text", 5, "plain"}}));
  EXPECT_FALSE(reader.stopped());
}

TEST(WebSocketFrameReader, StopsWhenTheLogIsFull) {
  int taken = 0;
  WebSocketFrameReader reader(MessageDirection::ClientToServer, false, [&](WebSocketMessage) { return ++taken < 2; });
  reader.feed(frame(kText, "1") + frame(kText, "2") + frame(kText, "3"));
  EXPECT_EQ(taken, 2);
  EXPECT_TRUE(reader.stopped());
}

}  // namespace
}  // namespace harrowbay::capture
