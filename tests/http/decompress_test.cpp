#include "http/decompress.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/body_encoders.hpp"

namespace harrowbay::http {
namespace {

using testing::compress;
using testing::ZlibWrap;

Headers encoded(const std::string& coding) {
  Headers h;
  h.add("content-encoding", coding);  // the name is matched ignoring case
  return h;
}

const std::string kText = "The quick brown fox jumps over the lazy dog. 0123456789\n";

TEST(DecompressBody, DecodesGzipAndRawDeflate) {
  EXPECT_EQ(decompressBody(compress(kText, ZlibWrap::Gzip), encoded("gzip")), kText);
  EXPECT_EQ(decompressBody(compress(kText, ZlibWrap::Raw), encoded("deflate")), kText);
}

TEST(DecompressBody, DecodesEveryGzipMember) {
  const std::string body =
      compress("first,", ZlibWrap::Gzip) + compress("second,", ZlibWrap::Gzip) + compress("third", ZlibWrap::Gzip);
  EXPECT_EQ(decompressBody(body, encoded("gzip")), "first,second,third");
}

TEST(DecompressBody, KeepsBytesThatDoNotDecode) {
  const std::string gz = compress(kText, ZlibWrap::Gzip);
  std::string flipped = gz;
  flipped[flipped.size() / 2] ^= 0x55;
  const struct {
    const char* name;
    std::string body;
    const char* coding;
  } cases[] = {
      {"truncated gzip", gz.substr(0, gz.size() - 5), "gzip"},
      {"damaged gzip", flipped, "gzip"},
      {"gzip then garbage", gz + "garbage", "gzip"},
      {"not gzip at all", kText, "gzip"},
      {"zlib-wrapped deflate", compress(kText, ZlibWrap::Zlib), "deflate"},
      {"truncated deflate", compress(kText, ZlibWrap::Raw).substr(0, 10), "deflate"},
      {"empty gzip", "", "gzip"},
  };
  for (const auto& c : cases) EXPECT_EQ(decompressBody(c.body, encoded(c.coding)), c.body) << c.name;
}

TEST(DecompressBody, LeavesOtherCodingsAlone) {
  const std::string gz = compress(kText, ZlibWrap::Gzip);
  for (const char* coding : {"GZIP", "Gzip", "x-gzip", "br", "zstd", "gzip, br", " gzip", "identity"}) {
    EXPECT_EQ(decompressBody(gz, encoded(coding)), gz) << coding;
  }
  EXPECT_EQ(decompressBody(gz, Headers()), gz);
}

TEST(DecompressBody, UsesOnlyTheFirstContentEncodingField) {
  Headers h;
  h.add("Content-Encoding", "gzip");
  h.add("Content-Encoding", "br");
  EXPECT_EQ(decompressBody(compress(kText, ZlibWrap::Gzip), h), kText);
}

TEST(DecompressBody, StopsAtTheOutputLimit) {
  // 64 MB of zeros squeeze into ~64 KB: only the first bytes may be produced.
  const std::string bomb = compress(std::string(64 << 20, '\0'), ZlibWrap::Gzip);
  const std::string out = decompressBody(bomb, encoded("gzip"), 1'048'577);
  EXPECT_EQ(out, std::string(1'048'577, '\0'));
}

TEST(StreamDecoder, StopsAsSoonAsTheSinkIsFull) {
  const std::string bomb = compress(std::string(64 << 20, 'a'), ZlibWrap::Gzip);
  StreamDecoder decoder(ContentCoding::Gzip);
  std::size_t produced = 0;
  auto sink = [&](std::string_view piece) {
    produced += piece.size();
    return produced < 100'000;
  };
  EXPECT_EQ(decoder.feed(bomb.substr(0, bomb.size() / 2), sink), StreamDecoder::State::Stopped);
  EXPECT_EQ(decoder.feed(bomb.substr(bomb.size() / 2), sink), StreamDecoder::State::Stopped);
  EXPECT_EQ(decoder.finish(), StreamDecoder::State::Stopped);
  EXPECT_LT(produced, 100'000u + 64 * 1024);
}

TEST(StreamDecoder, ByteByByteGivesTheSameAsOneShot) {
  const std::string body = compress(kText, ZlibWrap::Gzip) + compress(kText, ZlibWrap::Gzip);
  StreamDecoder decoder(ContentCoding::Gzip);
  std::string out;
  auto sink = [&](std::string_view piece) {
    out.append(piece);
    return true;
  };
  for (char c : body) decoder.feed(std::string_view(&c, 1), sink);
  EXPECT_EQ(decoder.finish(), StreamDecoder::State::Ended);
  EXPECT_EQ(out, kText + kText);
}

TEST(StreamDecoder, AStreamCutShortFails) {
  const std::string body = compress(kText, ZlibWrap::Raw);
  StreamDecoder decoder(ContentCoding::Deflate);
  decoder.feed(body.substr(0, body.size() - 1), [](std::string_view) { return true; });
  EXPECT_EQ(decoder.finish(), StreamDecoder::State::Failed);
}

}  // namespace
}  // namespace harrowbay::http
