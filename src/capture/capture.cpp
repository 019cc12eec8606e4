#include "capture/capture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "http/decompress.hpp"
#include "http/upstream_client.hpp"
#include "media/thumbnail.hpp"

namespace harrowbay::capture {
namespace {

// One byte past the limit is enough to know that a body must be cut.
constexpr std::size_t kTextKeep = kBodyLimit + 1;

storage::HeaderMap headerMapOf(const http::Headers& headers) {
  storage::HeaderMap map;
  for (const auto& [name, value] : headers.fields()) map[http::canonicalHeaderKey(name)].push_back(value);
  return map;
}

std::string cut(std::string_view body, std::string_view marker) {
  if (body.size() <= kBodyLimit) return std::string(body);
  std::string kept;
  kept.reserve(kBodyLimit + marker.size());
  kept.append(body.substr(0, kBodyLimit)).append(marker);
  return kept;
}

storage::PhaseTimings phaseTimingsOf(const http::UpstreamTimings& t) {
  return {t.dns, t.connect, t.tls, t.send, t.wait, t.receive};
}

// Counts a whole body as it goes by, past what the record keeps: its bytes as they travel and,
// for gzip or deflate, as they decode. A body that does not decode counts as it came.
class BodyCounter {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit BodyCounter(http::ContentCoding coding) {
    if (coding != http::ContentCoding::Identity) decoder_ = std::make_unique<http::StreamDecoder>(coding);
  }

  bool decodes() const { return decoder_ != nullptr; }

  // Decoded pieces, if any, go to onDecoded as well.
  void feed(std::string_view chunk, const Sink& onDecoded = nullptr) {
    bytes_.Wire += chunk.size();
    if (!decoder_ || decoder_->state() == http::StreamDecoder::State::Failed) return;
    decoder_->feed(chunk, [&](std::string_view piece) {
      bytes_.Decoded += piece.size();
      if (onDecoded) onDecoded(piece);
      return true;
    });
  }

  // Once the body has ended: false when it did not decode.
  bool finish() { return !decoder_ || decoder_->finish() != http::StreamDecoder::State::Failed; }

  // So far, or in full after finish.
  storage::BodyBytes bytes() const {
    if (!decoder_ || decoder_->state() == http::StreamDecoder::State::Failed) return {bytes_.Wire, bytes_.Wire};
    return bytes_;
  }

 private:
  std::unique_ptr<http::StreamDecoder> decoder_;
  storage::BodyBytes bytes_;
};

// Yields the bytes the capture already read, then whatever the original body still holds,
// counting the body into the record as the client hands it over.
class ReplayingBodyReader final : public http::BodyReader {
 public:
  ReplayingBodyReader(std::string head, std::unique_ptr<http::BodyReader> rest, bool restEnded,
                      std::unique_ptr<BodyCounter> counter, storage::RecordPtr record)
      : head_(std::move(head)),
        rest_(std::move(rest)),
        restEnded_(restEnded),
        counter_(std::move(counter)),
        record_(std::move(record)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ < head_.size()) {
      const std::size_t count = std::min(n, head_.size() - pos_);
      std::copy_n(head_.data() + pos_, count, buf);
      pos_ += count;
      return count;
    }
    if (restEnded_) return std::size_t{0};
    Result<std::size_t> got = rest_->read(buf, n);
    if (got.ok() && *got > 0) {
      counter_->feed(std::string_view(buf, *got));
    } else if (got.ok()) {
      counter_->finish();
    }
    record_->countRequestBody(counter_->bytes());
    return got;
  }

 private:
  std::string head_;
  std::size_t pos_ = 0;
  std::unique_ptr<http::BodyReader> rest_;
  bool restEnded_;
  std::unique_ptr<BodyCounter> counter_;
  storage::RecordPtr record_;
};

// Hands the body upstream as the client sends it and keeps the same prefix the read-ahead would
// have: a streaming client may wait for an answer before it sends more.
class KeepingBodyReader final : public http::BodyReader {
 public:
  KeepingBodyReader(std::unique_ptr<http::BodyReader> body, std::unique_ptr<BodyCounter> counter,
                    storage::RecordPtr record)
      : body_(std::move(body)), counter_(std::move(counter)), record_(std::move(record)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    Result<std::size_t> got = body_->read(buf, n);
    if (got.ok() && *got > 0) {
      const std::string_view chunk(buf, *got);
      keep(chunk);
      counter_->feed(chunk);
    } else if (got.ok()) {
      counter_->finish();
      seen_ = kTextKeep;
    } else if (seen_ < kTextKeep) {
      record_->takeStreamedRequestBody();  // as after a failed read-ahead: no body at all
      seen_ = kTextKeep;
    }
    record_->countRequestBody(counter_->bytes());
    return got;
  }

 private:
  void keep(std::string_view chunk) {
    if (seen_ >= kTextKeep) return;
    const std::size_t take = std::min(chunk.size(), kTextKeep - seen_);
    const std::size_t kept = std::min(take, kBodyLimit - seen_);  // seen_ <= kBodyLimit here
    seen_ += take;
    record_->keepStreamedRequestBody(chunk.substr(0, kept));
    if (seen_ == kTextKeep) record_->keepStreamedRequestBody(kRequestCutMarker);
  }

  std::unique_ptr<http::BodyReader> body_;
  std::unique_ptr<BodyCounter> counter_;
  storage::RecordPtr record_;
  std::size_t seen_ = 0;  // of the first kTextKeep bytes; kTextKeep once nothing more is kept
};

// Keeps what the record can use of one body: kTextKeep bytes, or a whole image up to
// kImageBodyCap. Only a body that begins as a decodable image can become a thumbnail, so its
// first bytes decide; an SVG or a BMP never holds more than the text needs.
class BodyPrefix {
 public:
  // False once it keeps nothing more.
  bool append(std::string_view chunk) {
    while (!chunk.empty() && !overflowed_) {
      const std::size_t room = (cap_ == 0 ? media::kImageSignatureBytes : cap_) - bytes_.size();
      const std::size_t take = std::min(chunk.size(), room);
      bytes_.append(chunk.substr(0, take));
      chunk.remove_prefix(take);
      if (cap_ == 0 && bytes_.size() == media::kImageSignatureBytes) {
        cap_ = media::hasImageSignature(bytes_) ? kImageBodyCap : kTextKeep;
      } else if (!chunk.empty()) {
        overflow();
      }
    }
    return !overflowed_;
  }

  // Every byte appended is kept.
  bool complete() const { return !overflowed_; }
  const std::string& bytes() const { return bytes_; }

  void release() {
    std::string().swap(bytes_);
    overflowed_ = true;
  }

 private:
  // Past the cap only the text is of use, and the text only to its limit.
  void overflow() {
    overflowed_ = true;
    if (bytes_.size() > kTextKeep) {
      bytes_.resize(kTextKeep);
      bytes_.shrink_to_fit();
    }
  }

  std::size_t cap_ = 0;  // 0 until the first bytes are in
  std::string bytes_;
  bool overflowed_ = false;
};

}  // namespace

storage::RecordPtr captureRequest(http::Request& req) {
  storage::RecordPtr record = storage::NewRequestRecord();
  if (!record) return nullptr;  // no ID to be had: the exchange goes through unrecorded
  record->Method = req.method;
  record->URL = req.url.str();
  record->Scheme = req.url.scheme.empty() ? "http" : req.url.scheme;
  record->Host = req.url.host.empty() ? req.host : req.url.host;
  record->Path = req.url.path;
  record->Query = req.url.rawQuery;
  record->RequestHeaders = headerMapOf(req.headers);
  record->HTTPVersion = req.version == 20 ? "HTTP/2.0" : req.version == 10 ? "HTTP/1.0" : "HTTP/1.1";

  auto counter = std::make_unique<BodyCounter>(http::contentCodingOf(req.headers));
  if (req.version == 20 && !req.contentLength) {
    record->RequestBodyStreams = true;
    req.body = std::make_unique<KeepingBodyReader>(std::move(req.body), std::move(counter), record);
    return record;
  }

  std::string head;
  std::array<char, 32 * 1024> chunk;
  bool ended = false;
  bool failed = false;
  while (head.size() < kTextKeep) {
    const Result<std::size_t> got = req.body->read(chunk.data(), std::min(chunk.size(), kTextKeep - head.size()));
    if (!got.ok()) {
      failed = true;
      break;
    }
    if (*got == 0) {
      ended = true;
      break;
    }
    head.append(chunk.data(), *got);
  }
  if (!failed) record->RequestBody = cut(head, kRequestCutMarker);
  counter->feed(head);
  if (ended) counter->finish();
  record->countRequestBody(counter->bytes());
  // Even after a failed read the bytes already taken go upstream: the capture loses nothing.
  req.body =
      std::make_unique<ReplayingBodyReader>(std::move(head), std::move(req.body), ended, std::move(counter), record);
  return record;
}

void storeBody(storage::ResponseFields& fields, std::string_view decodedBody) {
  if (std::optional<std::string> thumbnail = media::makeThumbnail(decodedBody, fields.ContentType)) {
    fields.ThumbnailData = std::move(*thumbnail);
    fields.ResponseBody.clear();
    return;
  }
  fields.ResponseBody = cut(decodedBody, kResponseCutMarker);
}

// The body as it streams by: the raw bytes, and for gzip or deflate the decoded ones too. The
// raw prefix stays until the decoded one is known to be good, since a body that fails to
// decode is recorded as it came.
struct ResponseCapture::Body {
  explicit Body(http::ContentCoding coding) : counter(coding) {}

  void feed(std::string_view chunk) {
    if (keepsRaw) keepsRaw = raw.append(chunk);
    counter.feed(chunk, [this](std::string_view piece) {
      // A decoded prefix that is full is good enough: the raw one is no longer needed.
      if (!decoded.append(piece) && keepsRaw) {
        raw.release();
        keepsRaw = false;
      }
    });
  }

  // The bytes the record would be made from if the body ended now.
  const BodyPrefix& soFar() const { return counter.decodes() ? decoded : raw; }

  // The bytes the record is made from.
  const BodyPrefix& result() {
    const bool decodedWell = counter.finish();
    if (counter.decodes() && (decodedWell || !decoded.complete())) return decoded;
    return raw;
  }

  BodyPrefix raw;
  BodyPrefix decoded;
  bool keepsRaw = true;
  BodyCounter counter;
};

template <typename Step>
void ResponseCapture::guarded(Step&& step) noexcept {
  if (done_) return;
  try {
    step();
  } catch (const std::exception& e) {
    recover(e.what());
  } catch (...) {
    recover("unknown exception");
  }
}

// A body still streaming when the answer ends is recorded as far as it came.
void ResponseCapture::attachStreamedRequestBody(bool last) {
  if (!record_->RequestBodyStreams) return;
  fields_.StreamedRequestBody = last ? record_->takeStreamedRequestBody() : record_->streamedRequestBodySoFar();
}

void ResponseCapture::recover(std::string_view what) noexcept {
  done_ = true;
  body_.reset();
  try {
    const std::string line = "[captureResponse] 异常恢复: " + std::string(what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    attachStreamedRequestBody(true);
    record_->publishResponse(std::move(fields_));
    if (liveBody_) record_->Stream.endBody();
  } catch (...) {
    // Nothing may escape into the exchange.
  }
}

ResponseCapture::ResponseCapture(storage::RecordPtr record, int status, const http::Headers& headers)
    : record_(std::move(record)) {
  done_ = record_ == nullptr;  // an unrecorded exchange has nothing to fill
  guarded([&] {
    fields_.StatusCode = status;
    fields_.StatusText = storage::StatusText(status);
    fields_.ResponseHeaders = headerMapOf(headers);
    fields_.ContentType = headers.get("Content-Type");
    // After a 101 the body is the switched connection itself.
    if (status != 101) {
      body_ = std::make_unique<Body>(http::contentCodingOf(headers));
    }
    // An event stream may flow for hours: the console sees its head now and its body as it grows.
    if (body_ && headers.get("Content-Type").starts_with("text/event-stream")) {
      liveBody_ = true;
      attachStreamedRequestBody(false);
      record_->publishResponse(fields_);
      record_->Stream.appendBody({}, kBodyLimit);
    }
  });
}

ResponseCapture::~ResponseCapture() = default;

void ResponseCapture::feed(std::string_view chunk) {
  guarded([&] {
    if (!body_) return;
    body_->feed(chunk);
    const std::string& kept = body_->soFar().bytes();
    if (liveBody_ && kept.size() > liveBodySent_) {
      record_->Stream.appendBody(std::string_view(kept).substr(liveBodySent_), kBodyLimit);
      liveBodySent_ = kept.size();
    }
  });
}

void ResponseCapture::addTrailers(const http::Headers& trailers) {
  guarded([&] {
    if (!fields_.ResponseHeaders) fields_.ResponseHeaders.emplace();
    for (const auto& [name, value] : trailers.fields())
      (*fields_.ResponseHeaders)[http::canonicalHeaderKey(name)].push_back(value);
  });
}

void ResponseCapture::finish(bool bodyReadOk, const http::UpstreamResult* upstream) {
  guarded([&] {
    if (body_ && bodyReadOk) {
      const BodyPrefix& body = body_->result();
      if (body.complete()) {
        storeBody(fields_, body.bytes());
      } else {
        fields_.ResponseBody = cut(body.bytes(), kResponseCutMarker);
      }
    }
    if (body_) {
      fields_.ResponseBodyBytes = body_->counter.bytes();
      if (upstream) fields_.ResponseBodyBytes.Wire = upstream->wireBodyBytes;
    }
    body_.reset();
    fields_.Duration =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - record_->Started)
            .count();
    if (upstream) fields_.Timings = phaseTimingsOf(upstream->timings);
    attachStreamedRequestBody(true);
    record_->publishResponse(std::move(fields_));
    if (liveBody_) record_->Stream.endBody();
    done_ = true;
  });
}

void captureResponse(const storage::RecordPtr& record, int status, const http::Headers& headers,
                     std::string_view body) {
  ResponseCapture capture(record, status, headers);
  capture.feed(body);
  capture.finish(true);
}

}  // namespace harrowbay::capture
