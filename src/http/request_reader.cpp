#include "http/request_reader.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <array>
#include <cctype>
#include <cstring>

#include "http/header_text.hpp"

namespace harrowbay::http {

namespace http = boost::beast::http;

namespace {

constexpr std::uint32_t kHeaderLimit = 1 << 20;
constexpr std::size_t kReadSize = 32 * 1024;
// A client starting HTTP/2 without asking; the proxy needs to see it to refuse it.
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\n";

// How a head the parser refused is answered.
int refusalStatus(const boost::beast::error_code& ec, std::string_view input, std::string& text) {
  if (ec == http::error::header_limit) {
    text = "request header fields too large";
    return 431;
  }
  if (ec == http::error::bad_version) {
    // "HTTP/2.0" and the like are well formed, just not ours.
    std::string_view line = input.substr(0, input.find('\r'));
    std::string_view version = line.substr(line.rfind(' ') + 1);
    if (version.size() == 8 && version.substr(0, 5) == "HTTP/" &&
        std::isdigit(static_cast<unsigned char>(version[5])) && version[6] == '.' &&
        std::isdigit(static_cast<unsigned char>(version[7]))) {
      text = "unsupported protocol version";
      return 505;
    }
  }
  text = "malformed HTTP request: " + ec.message();
  return 400;
}

// Transfer-Encoding names chunked once and nothing else.
bool onlyChunked(const Headers& headers) {
  std::vector<std::string_view> codings = headers.tokens("Transfer-Encoding");
  return codings.size() == 1 && equalFold(codings.front(), "chunked");
}

}  // namespace

RequestReader::RequestReader(std::unique_ptr<Conn>& conn, std::string alreadyRead) : conn_(conn) {
  if (!alreadyRead.empty()) {
    auto space = buf_.prepare(alreadyRead.size());
    std::memcpy(space.data(), alreadyRead.data(), alreadyRead.size());
    buf_.commit(alreadyRead.size());
  }
}

Result<std::size_t> RequestReader::fill() {
  if (!conn_) return Error("http: connection taken over");
  auto space = buf_.prepare(kReadSize);
  Result<std::size_t> got = conn_->read(static_cast<char*>(space.data()), space.size());
  if (got.ok()) buf_.commit(*got);
  return got;
}

Result<std::size_t> RequestReader::fillBefore(std::optional<Clock::time_point> deadline) {
  auto left = std::chrono::milliseconds(0);  // none
  if (deadline) {
    left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) return Error("i/o timeout");
  }
  if (conn_) conn_->setReadTimeout(left);
  return fill();
}

Result<bool> RequestReader::readHead(Request& req, int& status, std::chrono::milliseconds wait,
                                     std::chrono::milliseconds head) {
  status = 0;
  if (broken_) return Error("http: stream already failed");
  parser_.emplace(req);
  parser_->header_limit(kHeaderLimit);
  parser_->body_limit(boost::none);
  const bool limited = wait.count() > 0 || head.count() > 0;
  // The limits are for the head alone: the body, and a connection taken over, wait freely.
  struct Unlimit {
    std::unique_ptr<Conn>& conn;
    bool on;
    ~Unlimit() {
      if (on && conn) conn->setReadTimeout(std::chrono::milliseconds(0));
    }
  } unlimit{conn_, limited};
  std::optional<Clock::time_point> deadline;
  if (wait.count() > 0) deadline = Clock::now() + wait;
  bool headStarted = false;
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
    std::string_view input(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (!input.empty() && !parser_->got_some() && kPreface.starts_with(input.substr(0, kPreface.size()))) {
      if (input.size() >= kPreface.size()) {
        buf_.consume(kPreface.size());
        return readPreface(req);
      }
      sawBytes = true;
    } else if (!input.empty()) {
      sawBytes = true;
      boost::beast::error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (!ec && parser_->is_header_done()) break;
      if (ec && ec != http::error::need_more) {
        broken_ = true;
        std::string text;
        status = refusalStatus(ec, input, text);
        return Error(text);
      }
      if (!ec && used > 0) continue;
    }
    if (sawBytes && !headStarted) {
      headStarted = true;
      deadline.reset();
      if (head.count() > 0) deadline = Clock::now() + head;
    }
    Result<std::size_t> got = limited ? fillBefore(deadline) : fill();
    if (got.ok() && *got > 0) continue;
    broken_ = true;
    if (!got.ok() && deadline && Clock::now() >= *deadline) {
      // A client that never began a request just goes, as if it had closed.
      if (!sawBytes) return false;
      status = 408;
      return Error("request head not complete in time");
    }
    if (!got.ok()) return got.error();
    if (!sawBytes) return false;
    return Error("unexpected EOF");
  }
  if (Error err = validateHead(req, status)) {
    broken_ = true;
    return err;
  }
  req.contentLength =
      parser_->content_length() ? std::optional<std::uint64_t>(*parser_->content_length()) : std::nullopt;
  req.chunked = parser_->chunked();
  parser_->eager(true);
  return true;
}

bool RequestReader::readPreface(Request& req) {
  // Beast knows only HTTP/1; what follows the preface stays buffered, unread.
  parser_.reset();
  req.method = "PRI";
  req.target = "*";
  req.version = 20;
  req.url = *parseUrl("*");
  return true;
}

Error RequestReader::validateHead(Request& req, int& status) {
  auto refuse = [&](int code, const char* text) {
    status = code;
    return Error(text);
  };
  if (req.version > 11) req.version = 11;
  if (parser_->hostFields() > 1) return refuse(400, "too many Host headers");
  if (req.version == 11 && parser_->hostFields() == 0) return refuse(400, "missing required Host header");
  if (!validHostHeader(req.host)) return refuse(400, "malformed Host header");
  std::optional<Url> url;
  if (req.method == "CONNECT" && !req.target.empty() && req.target.front() != '/') {
    // Authority form: "host:port" names the tunnel's far end and nothing else.
    url = parseUrl("http://" + req.target);
    if (url) {
      Url authority;
      authority.host = std::move(url->host);
      url = std::move(authority);
    }
  } else {
    url = parseUrl(req.target);
  }
  if (!url) return refuse(400, "invalid request target");
  // Chunked is the one coding we undo, and the body goes upstream labelled with it alone:
  // any other coding would be lost on the way, or leave no way to find the body's end.
  if (req.headers.has("Transfer-Encoding") && !onlyChunked(req.headers)) {
    return refuse(501, "unsupported transfer encoding");
  }
  req.url = std::move(*url);
  return {};
}

Result<std::size_t> RequestReader::readBody(char* buf, std::size_t n) {
  if (!parser_ || !parser_->is_header_done()) return std::size_t{0};
  if (broken_) return Error("http: request body unavailable after a failed read");
  if (parser_->is_done() || n == 0) return std::size_t{0};
  while (true) {
    if (buf_.size() > 0) {
      parser_->setOutput(buf, n);
      boost::beast::error_code ec;
      std::size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      if (ec == http::error::need_buffer) ec = {};
      if (ec && ec != http::error::need_more) {
        broken_ = true;
        return Error("malformed request body: " + ec.message());
      }
      if (parser_->outputUsed() > 0) return parser_->outputUsed();
      if (parser_->is_done()) return std::size_t{0};
      if (!ec && used > 0) continue;
    }
    Result<std::size_t> got = fill();
    if (got.ok() && *got > 0) continue;
    broken_ = true;
    if (!got.ok()) return got.error();
    return Error("unexpected EOF");
  }
}

bool RequestReader::bodyDone() const { return !parser_ || !parser_->is_header_done() || parser_->is_done(); }

bool RequestReader::discardBody(std::uint64_t limit) {
  std::array<char, 16 * 1024> scratch;
  std::uint64_t dropped = 0;
  while (!bodyDone()) {
    if (dropped > limit) return false;
    Result<std::size_t> got = readBody(scratch.data(), scratch.size());
    if (!got.ok()) return false;
    dropped += *got;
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

void RequestReader::releaseBuffer() {
  if (buf_.size() == 0) buf_.shrink_to_fit();
}

}  // namespace harrowbay::http
