#include "http/response_reader.hpp"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace harrowbay::net {

namespace http = boost::beast::http;

namespace {

constexpr std::size_t kMaxHead = 100 * 1024;
constexpr std::size_t kReadSize = 16 * 1024;

}  // namespace

struct ResponseReader::Parser {
  http::response_parser<http::buffer_body> p;
};

ResponseReader::ResponseReader(Conn& conn) : conn_(conn) {}

ResponseReader::~ResponseReader() = default;

bool ResponseReader::fill(Error& err) {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  std::size_t had = buf_.size();
  buf_.resize(had + kReadSize);
  std::ptrdiff_t got = conn_.read(buf_.data() + had, kReadSize, err);
  buf_.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
  if (got > 0 && !anythingRead_) {
    anythingRead_ = true;
    firstByteAt_ = std::chrono::steady_clock::now();
  }
  return got > 0;
}

bool ResponseReader::readHead(bool noBody, Error& err) {
  parser_ = std::make_unique<Parser>();
  auto& p = parser_->p;
  p.header_limit(kMaxHead);
  p.body_limit(boost::none);
  p.skip(noBody);
  bool headStarted = false;
  for (;;) {
    if (pos_ < buf_.size()) {
      headStarted = true;
      boost::beast::error_code ec;
      std::size_t used = p.put(boost::asio::buffer(buf_.data() + pos_, buf_.size() - pos_), ec);
      if (!ec && p.is_header_done()) {
        headBytes_ = std::string_view(buf_).substr(pos_, used);
        pos_ += used;
        break;
      }
      if (ec == http::error::bad_content_length || ec == http::error::multiple_content_length) {
        badFraming_ = true;
        err = Error("upstream sent conflicting or invalid Content-Length values");
        return false;
      }
      if (ec == http::error::bad_transfer_encoding) {
        badFraming_ = true;
        err = Error("upstream sent a Transfer-Encoding that conflicts with its Content-Length or repeats chunked");
        return false;
      }
      if (ec == http::error::header_limit) {
        err = Error("response head too large");
        return false;
      }
      if (ec && ec != http::error::need_more) {
        err = Error("malformed HTTP response: " + ec.message());
        return false;
      }
    }
    if (!fill(err)) {
      if (!err) err = Error(headStarted ? "unexpected EOF reading response head" : "empty reply from server");
      return false;
    }
  }
  headers_.clear();
  headFields_ = 0;
  for (const auto& field : p.get()) {
    headers_.add(std::string(field.name_string()), std::string(field.value()));
    ++headFields_;
  }
  return true;
}

int ResponseReader::status() const { return parser_ ? static_cast<int>(parser_->p.get().result_int()) : 0; }

std::string ResponseReader::statusLine() const {
  const auto& m = parser_->p.get();
  std::string line = "HTTP/" + std::to_string(m.version() / 10) + "." + std::to_string(m.version() % 10) + " " +
                     std::to_string(m.result_int());
  if (!m.reason().empty()) line.append(" ").append(m.reason());
  return line;
}

std::ptrdiff_t ResponseReader::readBody(char* buf, std::size_t n, Error& err) {
  auto& p = parser_->p;
  while (!p.is_done()) {
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (pos_ < buf_.size()) {
      auto& body = p.get().body();
      body.data = buf;
      body.size = n;
      body.more = true;
      used = p.put(boost::asio::buffer(buf_.data() + pos_, buf_.size() - pos_), ec);
      pos_ += used;
      std::size_t got = n - body.size;
      if (ec == http::error::need_buffer) ec = {};  // buf is full
      if (ec && ec != http::error::need_more) {
        err = Error("malformed HTTP response body: " + ec.message());
        return -1;
      }
      if (got > 0) return static_cast<std::ptrdiff_t>(got);
      if (used > 0 && !ec) continue;
      if (p.is_done()) break;
    }
    if (fill(err)) continue;
    if (err) return -1;
    p.put_eof(ec);
    if (ec) {
      err = Error("unexpected EOF");
      return -1;
    }
  }
  return 0;
}

Headers ResponseReader::trailers() const {
  Headers out;
  std::size_t i = 0;
  for (const auto& field : parser_->p.get()) {
    if (i++ >= headFields_) out.add(std::string(field.name_string()), std::string(field.value()));
  }
  return out;
}

bool ResponseReader::reusable() const {
  return parser_ && parser_->p.is_done() && parser_->p.keep_alive() && !parser_->p.upgrade() && pos_ == buf_.size();
}

std::string_view ResponseReader::unread() const { return std::string_view(buf_).substr(pos_); }

}  // namespace harrowbay::net
