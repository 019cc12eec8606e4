#include "http/response_reader.hpp"

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <algorithm>
#include <cstdint>
#include <cstring>

namespace harrowbay::http {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxHead = 100 * 1024;
// A 100 KB body comes in two reads, not seven: each read and the write it feeds are a system call.
constexpr std::size_t kReadSize = 64 * 1024;

}  // namespace

// Beast's parser with the fields kept in the order they came (its own message type groups
// same-named ones) and the body handed out where it lies in the read buffer.
struct ResponseReader::Parser final : http::basic_parser<false> {
  int status = 0;
  int version = 11;
  std::string reason;
  Headers headers;
  Headers trailers;
  std::string_view piece;  // the body piece not yet handed out

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view r, int v, boost::beast::error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
    version = v;
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    (is_header_done() ? trailers : headers).add(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    if (!piece.empty()) {
      ec = http::error::need_buffer;  // the caller takes the one before first
      return 0;
    }
    piece = std::string_view(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

ResponseReader::ResponseReader(Conn& conn) : conn_(conn) {}

ResponseReader::~ResponseReader() = default;

Result<bool> ResponseReader::fill() {
  if (pos_ > 0) {
    std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ == capacity_) {  // first read, or a head longer than the buffer
    // Not zeroed: every byte past end_ is written by the read before it is looked at.
    const std::size_t grown = std::max(capacity_ * 2, kReadSize);
    auto bigger = std::make_unique_for_overwrite<char[]>(grown);
    if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    capacity_ = grown;
  }
  Result<std::size_t> got = conn_.read(buf_.get() + end_, capacity_ - end_);
  if (!got.ok()) return got.error();
  end_ += *got;
  if (*got > 0 && !anythingRead_) {
    anythingRead_ = true;
    firstByteAt_ = std::chrono::steady_clock::now();
  }
  return *got > 0;
}

bool ResponseReader::startsWithHttp2Frame() {
  constexpr std::size_t kFrameHead = 9;
  // A frame's length begins with a zero byte (well below 16 MiB); no HTTP/1 answer does.
  auto more = [this] {
    Result<bool> filled = fill();
    return filled.ok() && *filled;
  };
  while (pos_ < end_ && buf_[pos_] == 0 && end_ - pos_ < kFrameHead && more()) {
  }
  if (end_ - pos_ < kFrameHead || buf_[pos_] != 0) return false;
  const auto* frame = reinterpret_cast<const unsigned char*>(buf_.get() + pos_);
  const std::uint32_t length = (std::uint32_t{frame[1]} << 8) | frame[2];
  const unsigned char type = frame[3], flags = frame[4];
  const bool streamZero = (frame[5] & 0x7f) == 0 && frame[6] == 0 && frame[7] == 0 && frame[8] == 0;
  constexpr unsigned char kSettings = 0x4, kGoAway = 0x7, kAck = 0x1;
  if (!streamZero) return false;
  if (type == kSettings) return length % 6 == 0 && (flags & ~kAck) == 0;
  return type == kGoAway && length >= 8 && flags == 0;
}

Error ResponseReader::readHead(bool noBody) {
  parser_ = std::make_unique<Parser>();
  Parser& p = *parser_;
  p.header_limit(kMaxHead);
  p.body_limit(boost::none);
  p.skip(noBody);
  bool headStarted = false;
  // Of this head, what the parser has taken: it takes the start line and whole fields as they
  // come, and must be handed only what follows them.
  std::size_t parsed = 0;
  for (;;) {
    if (pos_ + parsed < end_) {
      headStarted = true;
      boost::beast::error_code ec;
      std::size_t used = p.put(boost::asio::buffer(buf_.get() + pos_ + parsed, end_ - pos_ - parsed), ec);
      parsed += used;
      if (!ec && p.is_header_done()) {
        headBytes_ = std::string_view(buf_.get() + pos_, parsed);
        pos_ += parsed;
        return {};
      }
      if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length) {
        badFraming_ = true;
        return Error("upstream sent conflicting or invalid Content-Length values");
      }
      if (ec == http::error::bad_transfer_encoding) {
        badFraming_ = true;
        return Error("upstream sent a Transfer-Encoding that conflicts with its Content-Length or repeats chunked");
      }
      // The parser's own limit counts only what it has not taken yet.
      if (ec == http::error::header_limit || end_ - pos_ >= kMaxHead) return Error("response head too large");
      if (ec && ec != http::error::need_more) {
        Error err("malformed HTTP response: " + ec.message());
        http2Answer_ = startsWithHttp2Frame();
        return err;
      }
      if (!ec && used > 0) continue;
    }
    Result<bool> filled = fill();
    if (!filled.ok()) return filled.error();
    if (!*filled) return Error(headStarted ? "unexpected EOF reading response head" : "empty reply from server");
  }
}

int ResponseReader::status() const { return parser_ ? parser_->status : 0; }

const Headers& ResponseReader::headers() const { return parser_->headers; }

const Headers& ResponseReader::trailers() const { return parser_->trailers; }

std::string ResponseReader::statusLine() const {
  const Parser& p = *parser_;
  std::string line =
      "HTTP/" + std::to_string(p.version / 10) + "." + std::to_string(p.version % 10) + " " + std::to_string(p.status);
  if (!p.reason.empty()) line.append(" ").append(p.reason);
  return line;
}

Result<std::string_view> ResponseReader::readBody() {
  Parser& p = *parser_;
  p.piece = {};
  while (!p.is_done()) {
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (pos_ < end_) {
      used = p.put(boost::asio::buffer(buf_.get() + pos_, end_ - pos_), ec);
      pos_ += used;
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) return Error("malformed HTTP response body: " + ec.message());
      if (!p.piece.empty()) return p.piece;
      if (used > 0 && !ec) continue;
      if (p.is_done()) break;
    }
    Result<bool> filled = fill();
    if (!filled.ok()) return filled.error();
    if (*filled) continue;
    p.put_eof(ec);
    if (ec) return Error("unexpected EOF");
  }
  return std::string_view();
}

bool ResponseReader::reusable() const {
  return parser_ && parser_->is_done() && parser_->keep_alive() && !parser_->upgrade() && pos_ == end_;
}

std::string_view ResponseReader::unread() const { return std::string_view(buf_.get() + pos_, end_ - pos_); }

}  // namespace harrowbay::http
