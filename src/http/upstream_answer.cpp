#include "http/upstream_answer.hpp"

#include "http/header_text.hpp"

namespace harrowbay::http {

bool UpstreamAnswer::head(int status, Headers& headers) {
  if (settings_.askGzip && equalFold(headers.get("Content-Encoding"), "gzip")) {
    gzip_.emplace(ContentCoding::Gzip);
    headers.del("Content-Encoding");
    headers.del("Content-Length");
  }
  result_.headSeen = true;
  return deliver(sink_.onHead(status, headers));
}

bool UpstreamAnswer::body(std::string_view chunk) {
  result_.wireBodyBytes += chunk.size();
  if (!gzip_) return deliver(sink_.onBody(chunk));
  gzipStarted_ = true;
  auto state = gzip_->feed(chunk, [this](std::string_view piece) { return deliver(sink_.onBody(piece)); });
  if (state == StreamDecoder::State::Failed) {
    std::string_view why = gzip_->failure();
    decodeError_ = Error("gzip: " + std::string(why.empty() ? "invalid data" : why));
  }
  return state != StreamDecoder::State::Failed && state != StreamDecoder::State::Stopped;
}

void UpstreamAnswer::finish(const Error& transport, const Headers& trailers) {
  if (sinkRefused_) {
    result_.error = Error("client connection lost");
  } else if (decodeError_) {
    result_.error = decodeError_;
  } else if (transport) {
    result_.error = transport;
  } else if (gzipStarted_ && gzip_->finish() == StreamDecoder::State::Failed) {
    result_.error = Error("unexpected EOF");
  }
  if (!result_.error && !trailers.empty()) deliver(sink_.onTrailers(trailers));
}

bool UpstreamAnswer::deliver(bool sinkTookIt) {
  sinkRefused_ = sinkRefused_ || !sinkTookIt;
  return sinkTookIt;
}

}  // namespace harrowbay::http
