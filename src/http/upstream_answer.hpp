#pragma once
// Hands one upstream answer to its sink the same way whichever client fetched it: the final
// head (with askGzip, a gzip body decoded and its Content-Encoding and Content-Length dropped),
// the body piece by piece, the trailers of a clean end; and settles the exchange's error.
#include <optional>
#include <string_view>

#include "http/decompress.hpp"
#include "http/upstream_client.hpp"

namespace harrowbay::http {

class UpstreamAnswer {
 public:
  UpstreamAnswer(const UpstreamSettings& settings, UpstreamSink& sink, UpstreamResult& result)
      : settings_(settings), sink_(sink), result_(result) {}

  // The final answer's head. false: the sink wants nothing more.
  bool head(int status, Headers& headers);
  // A piece of the body as received. false: stop reading (the sink or the decoder is done).
  bool body(std::string_view chunk);
  // Sets the result's error, the first cause first: the sink gone, the body undecodable, then
  // `transport` (the reading's own), then a gzip stream cut short. Trailers go on a clean end.
  void finish(const Error& transport, const Headers& trailers);

 private:
  bool deliver(bool sinkTookIt);

  const UpstreamSettings& settings_;
  UpstreamSink& sink_;
  UpstreamResult& result_;
  std::optional<StreamDecoder> gzip_;
  bool gzipStarted_ = false;  // an empty body (a 304's, say) is no cut-short stream
  Error decodeError_;
  bool sinkRefused_ = false;
};

}  // namespace harrowbay::http
