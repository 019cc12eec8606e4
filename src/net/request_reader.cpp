#include "net/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cstring>

#include "net/header_text.hpp"

namespace harrowbay::net {

namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadSize = 32 * 1024;

}  // namespace

RequestReader::RequestReader(std::unique_ptr<Conn>& conn, std::string alreadyRead) : conn_(conn) {
  if (!alreadyRead.empty()) {
    auto space = buf_.prepare(alreadyRead.size());
    std::memcpy(space.data(), alreadyRead.data(), alreadyRead.size());
    buf_.commit(alreadyRead.size());
  }
}

std::ptrdiff_t RequestReader::fill(Error& err) {
  if (!conn_) {
    err = Error("http: connection taken over");
    return -1;
  }
  auto space = buf_.prepare(kReadSize);
  std::ptrdiff_t n = conn_->read(static_cast<char*>(space.data()), space.size(), err);
  if (n > 0) buf_.commit(static_cast<std::size_t>(n));
  return n;
}

bool RequestReader::readHead(Request& req, Error& err, int& status) {
  status = 0;
  if (broken_) {
    err = Error("http: stream already failed");
    return false;
  }
  parser_.emplace(req);
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  bool sawBytes = false;
  while (true) {
    // Blank lines before a request line are tolerated, as RFC 9112 asks.
    if (!parser_->got_some()) {
      while (buf_.size() > 0) {
        char c = *static_cast<const char*>(buf_.data().data());
        if (c != '\r' && c != '\n') break;
        buf_.consume(1);
        sawBytes = true;
      }
    }
    if (buf_.size() > 0) {
      sawBytes = true;
      boost::beast::error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (!ec && parser_->is_header_done()) break;
      if (ec && ec != http::error::need_more) {
        broken_ = true;
        status = ec == http::error::header_limit ? 431 : 400;
        err = Error(status == 431 ? "request header fields too large" : "malformed HTTP request: " + ec.message());
        return false;
      }
      if (!ec && used > 0) continue;
    }
    std::ptrdiff_t n = fill(err);
    if (n > 0) continue;
    broken_ = true;
    if (n == 0) {
      if (!sawBytes) return false;
      err = Error("unexpected EOF");
    }
    return false;
  }
  if (!validateHead(req, err, status)) {
    broken_ = true;
    return false;
  }
  req.contentLength = parser_->content_length() ? std::optional<std::uint64_t>(*parser_->content_length())
                                                : std::nullopt;
  req.chunked = parser_->chunked();
  parser_->eager(true);
  return true;
}

bool RequestReader::validateHead(Request& req, Error& err, int& status) {
  auto refuse = [&](int code, const char* text) {
    status = code;
    err = Error(text);
    return false;
  };
  bool preface = req.version == 20 && req.method == "PRI" && req.target == "*";
  if (!preface) {
    if (req.version / 10 != 1) return refuse(505, "unsupported protocol version");
    if (req.version > 11) req.version = 11;
    if (parser_->hostFields() > 1) return refuse(400, "too many Host headers");
    if (req.version == 11 && parser_->hostFields() == 0) return refuse(400, "missing required Host header");
    if (!validHostHeader(req.host)) return refuse(400, "malformed Host header");
  }
  std::optional<Url> url;
  if (req.method == "CONNECT" && !req.target.empty() && req.target.front() != '/') {
    // Authority form: "host:port" names the tunnel's far end and nothing else.
    url = parseUrl("http://" + req.target);
    if (url) *url = Url{.host = url->host};
  } else {
    url = parseUrl(req.target);
  }
  if (!url) return refuse(400, "invalid request target");
  req.url = std::move(*url);
  return true;
}

std::ptrdiff_t RequestReader::readBody(char* buf, std::size_t n, Error& err) {
  if (!parser_ || !parser_->is_header_done()) return 0;
  if (broken_) {
    err = Error("http: request body unavailable after a failed read");
    return -1;
  }
  if (parser_->is_done() || n == 0) return 0;
  while (true) {
    if (buf_.size() > 0) {
      parser_->setOutput(buf, n);
      boost::beast::error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        broken_ = true;
        err = Error("malformed request body: " + ec.message());
        return -1;
      }
      if (parser_->outputUsed() > 0) return static_cast<std::ptrdiff_t>(parser_->outputUsed());
      if (parser_->is_done()) return 0;
      if (!ec && used > 0) continue;
    }
    std::ptrdiff_t got = fill(err);
    if (got > 0) continue;
    broken_ = true;
    if (got == 0) err = Error("unexpected EOF");
    return -1;
  }
}

bool RequestReader::bodyDone() const { return !parser_ || !parser_->is_header_done() || parser_->is_done(); }

bool RequestReader::discardBody(std::uint64_t limit) {
  std::array<char, 16 * 1024> scratch;
  std::uint64_t dropped = 0;
  while (!bodyDone()) {
    if (dropped > limit) return false;
    Error err;
    std::ptrdiff_t n = readBody(scratch.data(), scratch.size(), err);
    if (n < 0) return false;
    dropped += static_cast<std::uint64_t>(n);
  }
  return true;
}

bool RequestReader::clientKeepAlive() const { return parser_ && parser_->keep_alive(); }

std::string RequestReader::takeBuffered() {
  auto data = buf_.data();
  std::string out(static_cast<const char*>(data.data()), data.size());
  buf_.consume(data.size());
  return out;
}

}  // namespace harrowbay::net
