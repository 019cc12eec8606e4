#include "http/response_writer.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstdio>

#include "http/header_text.hpp"
#include "http/socket_native.hpp"
#include "http/status_reason.hpp"

namespace harrowbay::http {

namespace {

// Body bytes held back while the handler may still finish and get a Content-Length.
constexpr std::size_t kBufferBeforeCommit = 4096;
// After the head: writes up to this size are gathered, larger ones go straight out.
constexpr std::size_t kSmallWrite = 2048;
constexpr std::size_t kOutBuffer = 8192;
// Unread request body the server reads and drops to keep the connection; beyond, it closes.
constexpr std::uint64_t kDrainLimit = 256 * 1024;

bool bodyAllowedForStatus(int status) { return status >= 200 && status != 204 && status != 304; }

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!isTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

void appendNumber(std::string& out, std::uint64_t n, int base = 10) {
  std::array<char, 24> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), n, base);
  out.append(buf.data(), end);
}

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
void appendHttpDate(std::string& out) {
  using namespace std::chrono;
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local sys_seconds cachedAt{};
  thread_local std::array<char, 32> cached{};
  thread_local int cachedSize = 0;
  sys_seconds now = floor<seconds>(system_clock::now());
  if (now != cachedAt || cachedSize == 0) {
    sys_days day = floor<days>(now);
    year_month_day ymd{day};
    hh_mm_ss<seconds> time{now - day};
    cachedSize = std::snprintf(cached.data(), cached.size(), "%s, %02u %s %04d %02d:%02d:%02d GMT",
                               kDays[weekday{day}.c_encoding()], static_cast<unsigned>(ymd.day()),
                               kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                               static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                               static_cast<int>(time.seconds().count()));
    cachedAt = now;
  }
  out.append(cached.data(), static_cast<std::size_t>(cachedSize));
}

// Appends the handler's fields as they go on the wire; framing fields are the server's own,
// and so is Connection when the server has to say otherwise. Keep-Alive's parameters describe
// a connection kept open, so they go whenever it closes.
void appendFields(std::string& out, const Headers& headers, bool withConnection = true, bool withKeepAlive = true) {
  for (const auto& [name, value] : headers.fields()) {
    if (!validFieldName(name) || equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding") ||
        (!withConnection && equalFold(name, "Connection")) || (!withKeepAlive && equalFold(name, "Keep-Alive"))) {
      continue;
    }
    appendCanonicalHeaderKey(out, name);
    out.append(": ");
    appendHeaderValue(out, value);
    out.append("\r\n");
  }
}

}  // namespace

void StreamResponseWriter::start(const Request& req, bool clientKeepAlive) {
  headers_.clear();
  discarded_.clear();
  trailers_.clear();
  head_.clear();
  out_.clear();
  status_ = 0;
  isHead_ = req.method == "HEAD";
  http10_ = req.version == 10;
  clientKeepAlive_ = clientKeepAlive;
  expectContinue_ = !http10_ && req.headers.hasToken("Expect", "100-continue");
  bodyRead_ = continueSent_ = headerWritten_ = committed_ = false;
  handlerClose_ = handlerConnection_ = handlerDate_ = false;
  closeAfter_ = failed_ = hijacked_ = ended_ = false;
  declaredLength_.reset();
  written_ = 0;
  framing_ = Framing::none;
}

void StreamResponseWriter::appendStatusLine(std::string& out, int status) {
  out.append("HTTP/1.1 ");
  appendNumber(out, static_cast<std::uint64_t>(status));
  std::string_view reason = statusReason(status);
  if (reason.empty()) {
    out.append(" status code ");
    appendNumber(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(" ").append(reason);
  }
  out.append("\r\n");
}

void StreamResponseWriter::writeInformational(int status) {
  if (http10_ || committed_ || failed_) return;  // HTTP/1.0 clients know no interim answers
  std::string interim;
  appendStatusLine(interim, status);
  appendFields(interim, headers_);
  interim.append("\r\n");
  std::string_view part = interim;
  send(std::span(&part, 1));
  if (status == 100) continueSent_ = true;
}

void StreamResponseWriter::writeHeader(int status) {
  if (hijacked_ || headerWritten_) return;
  if (status < 100 || status > 999) status = 500;
  if (status < 200 && status != 101) {
    writeInformational(status);
    return;
  }
  headerWritten_ = true;
  status_ = status;
  appendStatusLine(head_, status);
  if (!headers_.hasToken("Transfer-Encoding", "chunked")) {
    std::string length = headers_.get("Content-Length");
    if (!length.empty()) declaredLength_ = parseLength(length);
  }
  handlerConnection_ = headers_.has("Connection");
  handlerClose_ = headers_.hasToken("Connection", "close");
  handlerDate_ = headers_.has("Date");
}

void StreamResponseWriter::commit(bool handlerDone) {
  committed_ = true;
  if (!bodyRead_ && !in_.bodyDone()) {
    // The handler ignores the body. A client told to wait for "100 Continue" may never
    // send it; otherwise read a little of it so that a client which sends everything
    // before reading does not stall. A handler that reads while it answers keeps it all.
    if ((expectContinue_ && !continueSent_) || !in_.discardBody(kDrainLimit)) closeAfter_ = true;
  }
  std::optional<std::uint64_t> length;
  if (!bodyAllowedForStatus(status_)) {
    framing_ = Framing::none;
    if (status_ == 304) length = declaredLength_;
  } else if (isHead_) {
    framing_ = Framing::none;
    length = declaredLength_;
    if (!length && handlerDone && written_ > 0) length = written_;
  } else if (declaredLength_) {
    framing_ = Framing::length;
    length = declaredLength_;
  } else if (handlerDone && (trailers_.empty() || http10_)) {
    framing_ = Framing::length;
    declaredLength_ = length = written_;
  } else if (!http10_) {
    framing_ = Framing::chunked;
  } else {
    framing_ = Framing::untilClose;
    closeAfter_ = true;
  }
  if (!clientKeepAlive_ || handlerClose_) closeAfter_ = true;

  // A handler's "keep-alive" (or any other token) would contradict the close we announce.
  const bool closing = closeAfter_ && status_ != 101;
  appendFields(head_, headers_, !closing || handlerClose_, !closing);
  if (length) {
    head_.append("Content-Length: ");
    appendNumber(head_, *length);
    head_.append("\r\n");
  }
  if (framing_ == Framing::chunked) head_.append("Transfer-Encoding: chunked\r\n");
  if (closeAfter_ && !handlerClose_) {
    head_.append("Connection: close\r\n");
  } else if (!closeAfter_ && http10_ && !handlerConnection_) {
    head_.append("Connection: keep-alive\r\n");
  }
  if (!handlerDate_) {
    head_.append("Date: ");
    appendHttpDate(head_);
    head_.append("\r\n");
  }
  head_.append("\r\n");

  if (framing_ == Framing::none) {
    out_.clear();
  } else if (framing_ == Framing::chunked && !out_.empty()) {
    std::string sizeLine;
    appendNumber(sizeLine, out_.size(), 16);
    sizeLine.append("\r\n");
    out_.insert(0, sizeLine);
    out_.append("\r\n");
  }
}

bool StreamResponseWriter::send(std::span<const std::string_view> parts) {
  if (!conn_ || conn_->writeAllParts(parts)) failed_ = true;
  return !failed_;
}

bool StreamResponseWriter::sendPending() {
  if (failed_) return false;
  if (head_.empty() && out_.empty()) return true;
  std::array<std::string_view, 2> parts{head_, out_};
  bool ok = send(parts);
  head_.clear();
  out_.clear();
  return ok;
}

bool StreamResponseWriter::sendFramed(std::string_view data) {
  if (framing_ == Framing::none) return true;
  std::string sizeLine;
  std::string_view suffix;
  if (framing_ == Framing::chunked) {
    appendNumber(sizeLine, data.size(), 16);
    sizeLine.append("\r\n");
    suffix = "\r\n";
  }
  std::size_t framed = sizeLine.size() + data.size() + suffix.size();
  if (data.size() <= kSmallWrite && head_.size() + out_.size() + framed <= kOutBuffer) {
    out_.append(sizeLine).append(data).append(suffix);
    return true;
  }
  std::array<std::string_view, 5> parts{head_, out_, sizeLine, data, suffix};
  bool ok = send(parts);
  head_.clear();
  out_.clear();
  return ok;
}

bool StreamResponseWriter::write(std::string_view data) {
  if (hijacked_ || failed_ || ended_) return false;
  if (!headerWritten_) writeHeader(200);
  if (!bodyAllowedForStatus(status_)) return false;
  if (data.empty()) return true;
  if (declaredLength_ && written_ + data.size() > *declaredLength_) return false;
  written_ += data.size();
  if (isHead_) {
    if (!committed_ && written_ > kBufferBeforeCommit) commit(false);
    return true;
  }
  if (!committed_) {
    if (out_.size() + data.size() <= kBufferBeforeCommit) {
      out_.append(data);
      return true;
    }
    commit(false);
  }
  return sendFramed(data);
}

bool StreamResponseWriter::flush() {
  if (hijacked_ || failed_ || ended_) return false;
  if (!headerWritten_) writeHeader(200);
  if (!committed_) commit(false);
  return sendPending();
}

void StreamResponseWriter::end() {
  if (hijacked_ || ended_) return;
  if (!headerWritten_) writeHeader(200);
  if (!committed_) commit(true);
  ended_ = true;
  if (framing_ == Framing::chunked) {
    out_.append("0\r\n");
    appendFields(out_, trailers_);
    out_.append("\r\n");
  }
  // A body that ends with the connection ends for the client only once our side stops sending.
  if (sendPending() && framing_ == Framing::untilClose && conn_) conn_->closeWrite();
}

bool StreamResponseWriter::finish() {
  if (hijacked_) return false;
  end();
  if (framing_ == Framing::length && written_ < *declaredLength_) closeAfter_ = true;
  if (!in_.bodyDone() && !in_.discardBody(kDrainLimit)) closeAfter_ = true;
  // After a protocol switch that nobody took over, nothing sensible can follow.
  if (status_ == 101) closeAfter_ = true;
  return !failed_ && !closeAfter_;
}

void StreamResponseWriter::beforeBodyRead() {
  bodyRead_ = true;
  if (!expectContinue_ || continueSent_ || committed_ || hijacked_ || failed_ || in_.bodyDone()) return;
  continueSent_ = true;
  std::string_view line = "HTTP/1.1 100 Continue\r\n\r\n";
  send(std::span(&line, 1));
}

std::unique_ptr<Conn> StreamResponseWriter::hijack(std::string& alreadyRead) {
  alreadyRead.clear();
  if (hijacked_ || !conn_) return nullptr;
  if (headerWritten_) {
    if (!committed_) commit(false);
    sendPending();
  }
  hijacked_ = true;
  alreadyRead = in_.takeBuffered();
  return std::move(conn_);
}

bool StreamResponseWriter::handBack(HandedBack& next) {
  if (!handedBack_ || !hijacked_ || *handedBack_) return false;
  *handedBack_ = std::move(next);
  return true;
}

bool StreamResponseWriter::clientGone() {
  if (hijacked_ || failed_ || !conn_) return true;
  intptr_t handle = conn_->nativeHandle();
  return handle >= 0 && peerClosed(handle);
}

}  // namespace harrowbay::http
