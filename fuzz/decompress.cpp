// gzip and raw DEFLATE decoding of bodies, whole and in pieces, with an output limit.
// Byte 0 picks the coding, byte 1 the piece size and the limit; the rest is the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/decompress.hpp"

using harrowbay::http::ContentCoding;
using harrowbay::http::StreamDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool gzip = data[0] & 1;
  const std::size_t piece = 1 + data[1] % 64;
  const std::size_t limit = std::size_t(1) << (data[1] % 21);  // 1 byte .. 1 MiB
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  StreamDecoder decoder(gzip ? ContentCoding::Gzip : ContentCoding::Deflate);
  std::size_t out = 0;
  bool stopped = false;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    decoder.feed(body.substr(at, piece), [&](std::string_view chunk) {
      if (stopped) std::abort();  // no output after the sink said stop
      out += chunk.size();
      stopped = out >= limit;
      return !stopped;
    });
  }
  decoder.finish();

  harrowbay::http::Headers headers;
  headers.add("Content-Encoding", gzip ? "gzip" : "deflate");
  std::string whole = harrowbay::http::decompressBody(body, headers, limit);
  if (whole.size() > limit && whole != body) std::abort();
  return 0;
}
