#include "http/graceful_close.hpp"
#include "http/http.hpp"
#include "http/http2_server.hpp"
#include "http/request_reader.hpp"
#include "http/response_writer.hpp"
#include "http/status_reason.hpp"

namespace harrowbay::http {

namespace {

// The body of one request; reads fail once the stream has moved on to the next request.
class StreamBody final : public BodyReader {
 public:
  StreamBody(RequestReader& reader, StreamResponseWriter& writer, const std::uint64_t& current)
      : reader_(reader), writer_(writer), current_(current), mine_(current) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (current_ != mine_) return Error("http: invalid Read on closed Body");
    writer_.beforeBodyRead();
    return reader_.readBody(buf, n);
  }

 private:
  RequestReader& reader_;
  StreamResponseWriter& writer_;
  const std::uint64_t& current_;
  std::uint64_t mine_;
};

}  // namespace

struct ServerStream::Impl {
  Impl(std::unique_ptr<Conn> c, std::string alreadyRead)
      : conn(std::move(c)), reader(conn, std::move(alreadyRead)), writer(conn, reader) {}

  std::unique_ptr<Conn> conn;
  RequestReader reader;
  StreamResponseWriter writer;
  std::uint64_t generation = 0;
  std::optional<HandedBack> handedBack;
  ClientWaits waits;
  int errorStatus = 0;
  bool ended = false;
};

ServerStream::ServerStream(std::unique_ptr<Conn> conn, std::string alreadyRead)
    : impl_(std::make_unique<Impl>(std::move(conn), std::move(alreadyRead))) {}

ServerStream::~ServerStream() {
  if (impl_->conn) closeGracefully(*impl_->conn);
}

Result<bool> ServerStream::readRequest(Request& req) {
  impl_->errorStatus = 0;
  ++impl_->generation;
  if (!impl_->conn || impl_->ended) return false;
  req.method.clear();
  req.target.clear();
  req.url = Url();
  req.version = 11;
  req.headers.clear();
  req.host.clear();
  req.remoteAddr = impl_->conn->remoteAddr();
  req.contentLength.reset();
  req.chunked = false;
  req.body = std::make_unique<StreamBody>(impl_->reader, impl_->writer, impl_->generation);
  req.pathValues.clear();
  std::chrono::milliseconds wait = impl_->generation == 1 ? impl_->waits.firstByte : impl_->waits.idle;
  Result<bool> read = impl_->reader.readHead(req, impl_->errorStatus, wait, impl_->waits.head);
  if (!read.ok() || !*read) impl_->ended = true;
  return read;
}

void ServerStream::limitClientWaits(const ClientWaits& waits) { impl_->waits = waits; }

int ServerStream::errorStatus() const { return impl_->errorStatus; }

void ServerStream::writeError(int status, std::string_view text) {
  impl_->ended = true;
  if (!impl_->conn) return;
  std::string reason(statusReason(status));
  std::string body = std::to_string(status) + " " + reason;
  if (!text.empty()) body.append(": ").append(text);
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\nConnection: close\r\n\r\n" + body;
  impl_->conn->writeAll(out);
}

ResponseWriter& ServerStream::responseWriter(Request& req) {
  impl_->writer.start(req, impl_->reader.clientKeepAlive());
  return impl_->writer;
}

bool ServerStream::finishResponse() {
  if (!impl_->conn) return false;
  bool more = impl_->writer.finish();
  if (!more) impl_->ended = true;
  return more;
}

Conn* ServerStream::conn() { return impl_->conn.get(); }

bool ServerStream::nextRequestWithin(std::chrono::milliseconds limit) {
  if (impl_->reader.hasBuffered()) return true;
  return impl_->conn && impl_->conn->inputWithin(limit);
}

void ServerStream::releaseIdleMemory() { impl_->reader.releaseBuffer(); }

void ServerStream::acceptHandBacks() { impl_->writer.acceptHandBacks(impl_->handedBack); }

std::optional<ServerStream::Next> ServerStream::takeHandedBack() {
  if (!impl_->handedBack) return std::nullopt;
  HandedBack back = std::move(*impl_->handedBack);
  impl_->handedBack.reset();
  if (back.http2) {
    Http2ServerLimits limits;
    limits.idle = impl_->waits.idle;
    std::unique_ptr<Http2Session> session =
        Http2Session::start(std::move(back.conn), std::move(back.alreadyRead), std::move(back.handler), limits);
    if (!session) return std::nullopt;
    Next next;
    next.http2 = std::move(session);
    return next;
  }
  Next next{std::make_unique<ServerStream>(std::move(back.conn), std::move(back.alreadyRead)), std::move(back.handler),
            std::move(back.readFailed), nullptr};
  next.stream->limitClientWaits(impl_->waits);
  next.stream->acceptHandBacks();
  return next;
}

void ServerStream::close() {
  impl_->ended = true;
  if (impl_->conn) impl_->conn->close();
  impl_->conn.reset();
}

}  // namespace harrowbay::http
