#pragma once
// Decoding of response bodies for the record: gzip (every member) and raw DEFLATE.
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "http/http.hpp"

namespace harrowbay::http {

enum class ContentCoding { Identity, Gzip, Deflate };

// The first Content-Encoding value compared exactly, case included: only "gzip" and
// "deflate" are ours; "GZIP", "x-gzip", "br", "gzip, br" and the like are Identity.
ContentCoding contentCodingOf(const Headers& headers);

// Decodes a gzip or raw DEFLATE stream chunk by chunk, handing the output to a sink that may
// stop it at any time. Once stopped, further input costs nothing: this is what keeps a
// small body that expands enormously from costing memory or time.
class StreamDecoder {
 public:
  enum class State {
    Running,  // more input expected
    Ended,    // the stream is complete (for gzip: the last member so far)
    Stopped,  // the sink wanted no more output
    Failed,   // damaged or truncated
  };
  // Gets each piece of output; returns false when it wants no more.
  using Sink = std::function<bool(std::string_view)>;

  explicit StreamDecoder(ContentCoding coding);  // Gzip or Deflate
  ~StreamDecoder();
  StreamDecoder(const StreamDecoder&) = delete;
  StreamDecoder& operator=(const StreamDecoder&) = delete;

  State feed(std::string_view input, const Sink& sink);
  // Call when the input has ended: a stream still Running was cut short and becomes Failed.
  State finish();
  State state() const { return state_; }
  // Why the stream Failed while decoding, in zlib's words; "" when it did not or was cut short.
  std::string_view failure() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  ContentCoding coding_;
  State state_ = State::Running;
};

// The decoded body, or `body` unchanged when the coding is not ours or the bytes do not
// decode (a zlib-wrapped "deflate" body among them). Decoding stops after `outputLimit`
// decoded bytes, which are then returned as they are.
std::string decompressBody(std::string_view body, const Headers& headers,
                           std::size_t outputLimit = std::numeric_limits<std::size_t>::max());

}  // namespace harrowbay::http
