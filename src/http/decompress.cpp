#include "http/decompress.hpp"

#include <zlib.h>

namespace harrowbay::http {

ContentCoding contentCodingOf(const Headers& headers) {
  const std::string coding = headers.get("Content-Encoding");
  if (coding == "gzip") return ContentCoding::Gzip;
  if (coding == "deflate") return ContentCoding::Deflate;
  return ContentCoding::Identity;
}

struct StreamDecoder::Impl {
  z_stream z{};
  unsigned char out[64 * 1024];
};

StreamDecoder::StreamDecoder(ContentCoding coding) : impl_(std::make_unique<Impl>()), coding_(coding) {
  // 16 + 15: gzip wrapper only; -15: raw DEFLATE, so a zlib wrapper is a failure.
  const int windowBits = coding == ContentCoding::Gzip ? 16 + MAX_WBITS : -MAX_WBITS;
  if (coding == ContentCoding::Identity || inflateInit2(&impl_->z, windowBits) != Z_OK) {
    state_ = State::Failed;
    impl_.reset();
  }
}

StreamDecoder::~StreamDecoder() {
  if (impl_) inflateEnd(&impl_->z);
}

StreamDecoder::State StreamDecoder::feed(std::string_view input, const Sink& sink) {
  if (input.empty() || state_ == State::Stopped || state_ == State::Failed) return state_;
  // Raw DEFLATE ignores what follows its final block; gzip reads it as the next member.
  if (state_ == State::Ended && coding_ == ContentCoding::Deflate) return state_;
  z_stream& z = impl_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    if (state_ == State::Ended) {
      if (z.avail_in == 0) break;
      inflateReset(&z);
      state_ = State::Running;
    }
    z.next_out = impl_->out;
    z.avail_out = sizeof impl_->out;
    const int rc = inflate(&z, Z_NO_FLUSH);
    const std::size_t produced = sizeof impl_->out - z.avail_out;
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      state_ = State::Failed;
      break;
    }
    if (produced > 0 && !sink(std::string_view(reinterpret_cast<const char*>(impl_->out), produced))) {
      state_ = State::Stopped;
      break;
    }
    if (rc == Z_STREAM_END) {
      state_ = State::Ended;
      if (coding_ == ContentCoding::Deflate) break;
      continue;
    }
    if (rc == Z_BUF_ERROR || (z.avail_in == 0 && z.avail_out != 0)) break;
  }
  z.next_in = nullptr;
  z.avail_in = 0;
  return state_;
}

StreamDecoder::State StreamDecoder::finish() {
  if (state_ == State::Running) state_ = State::Failed;
  return state_;
}

std::string_view StreamDecoder::failure() const {
  return state_ == State::Failed && impl_ && impl_->z.msg ? impl_->z.msg : "";
}

std::string decompressBody(std::string_view body, const Headers& headers, std::size_t outputLimit) {
  const ContentCoding coding = contentCodingOf(headers);
  if (coding == ContentCoding::Identity) return std::string(body);
  std::string decoded;
  StreamDecoder decoder(coding);
  decoder.feed(body, [&](std::string_view piece) {
    decoded.append(piece.substr(0, outputLimit - decoded.size()));
    return decoded.size() < outputLimit;
  });
  if (decoder.finish() == StreamDecoder::State::Failed) return std::string(body);
  return decoded;
}

}  // namespace harrowbay::http
