#pragma once
// Our small HTTP toolkit, shaped like Go's net/http: a handler gets a request and a
// response writer that can set headers, write, flush and take over the connection.
// Boost.Beast does the parsing and writing behind this header; nothing here exposes it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/result.hpp"
#include "http/url.hpp"

namespace harrowbay::http {

// Header fields in the order received. Names are kept as given; lookups ignore case.
// A server request keeps its Host field in Request::host, not here (as Go does).
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }
  bool has(std::string_view name) const;
  std::string get(std::string_view name) const;  // first value, "" when absent
  std::vector<std::string> values(std::string_view name) const;
  void add(std::string name, std::string value);
  void set(std::string name, std::string value);  // replaces every field of that name
  void del(std::string_view name);
  void clear() { fields_.clear(); }
  // True when a comma-separated, trimmed token of any field `name` equals `token`, ignoring case.
  bool hasToken(std::string_view name, std::string_view token) const;
  // The comma-separated, trimmed, non-empty tokens of every field `name`, in order; they
  // point into the fields, so they last until the next change.
  std::vector<std::string_view> tokens(std::string_view name) const;

 private:
  std::vector<Field> fields_;
};

// "content-type" -> "Content-Type": first letter and every letter after '-' upper case, the rest lower.
std::string canonicalHeaderKey(std::string_view name);

// A blocking byte stream: a TCP connection, a TLS session over one, or a test double.
class Conn {
 public:
  virtual ~Conn() = default;
  // Up to n bytes; 0 at the end of the stream.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
  // All of data, or what kept it from going out.
  virtual Error writeAll(std::string_view data) = 0;
  // The parts in order, as one stream of bytes. TCP sends them in one system call.
  virtual Error writeAllParts(std::span<const std::string_view> parts) {
    for (std::string_view part : parts) {
      if (part.empty()) continue;
      if (Error err = writeAll(part)) return err;
    }
    return {};
  }
  virtual void closeWrite() = 0;  // half-close: our side is done sending
  // Wakes a read blocked in another thread; safe to call from any thread.
  virtual void close() = 0;
  virtual std::string remoteAddr() const = 0;  // "1.2.3.4:5678" or "[::1]:5678"
  virtual std::string localAddr() const = 0;
  // 0 switches the limit off (the default). A read past the limit fails.
  virtual void setReadTimeout(std::chrono::milliseconds limit) = 0;
  // The socket under this stream, or -1.
  virtual intptr_t nativeHandle() const = 0;
  // Input already taken off the socket and waiting inside this stream (decrypted TLS bytes),
  // which a wait on the socket would not see.
  virtual bool hasBufferedInput() const { return false; }
  // Whether input (or the peer's end, or a failure) arrives within `limit`.
  virtual bool inputWithin(std::chrono::milliseconds limit);
  // The connection this one runs over (a TLS session's TCP connection), or nullptr.
  virtual Conn* carrier() { return nullptr; }
};

// Connects to host:port over TCP (names resolved, IPv4 and IPv6; "[::1]" and "::1" alike).
// Nagle's delay is off on dialed and accepted connections.
Result<std::unique_ptr<Conn>> dialTcp(const std::string& host, const std::string& port);

// A request or response body, read as it arrives; nothing holds it whole.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Up to n bytes; 0 at the end of the body.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// A reader over bytes in memory (replaced bodies, tests).
std::unique_ptr<BodyReader> bodyFromString(std::string bytes);

struct Request {
  std::string method;
  std::string target;     // the request-target exactly as received
  Url url;                // target parsed: absolute form has a scheme, origin form has none,
                          // CONNECT's "host:port" fills only url.host
  unsigned version = 11;  // 10 or 11; 20 over HTTP/2 (or for a bare preface "PRI * HTTP/2.0")
  Headers headers;
  std::string host;  // Host header as received; "" when an HTTP/1.0 request had none
  std::string remoteAddr;
  std::optional<std::uint64_t> contentLength;  // declared length; none when chunked or absent
  bool chunked = false;
  std::unique_ptr<BodyReader> body;               // never null; an absent body reads 0 at once
  std::map<std::string, std::string> pathValues;  // {name} segments, filled by the router

  std::string pathValue(const std::string& name) const {
    auto it = pathValues.find(name);
    return it == pathValues.end() ? std::string() : it->second;
  }
};

class ResponseWriter;
using Handler = std::function<void(ResponseWriter&, Request&)>;
// Told of each request that could not be read (the stream then ends), before its error answer.
using ReadFailed = std::function<void(const Error&)>;

// A connection taken over with hijack and given back to the server as a stream of its own,
// with the handler for its requests (an intercepted tunnel, say).
struct HandedBack {
  std::unique_ptr<Conn> conn;
  std::string alreadyRead;  // bytes of the stream already taken off conn
  Handler handler;
  ReadFailed readFailed;  // may be empty; HTTP/2 answers what it cannot read itself
  bool http2 = false;     // the stream speaks HTTP/2 (alreadyRead may hold its preface)
};

class Http2Session;

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // Headers to send; changes after the status has gone out have no effect.
  virtual Headers& header() = 0;
  // Fields to send after the body, settable until the handler returns. A body that could have
  // had a length goes chunked to carry them; where the framing has no room for them (HTTP/1.0,
  // a declared length, no body) they are dropped.
  virtual Headers& trailer() = 0;
  // Sends the status line and headers; later calls are ignored.
  // Framing as Go's server does it: a Content-Length set by the handler is used; HEAD, 1xx,
  // 204 and 304 carry no body; otherwise a small body written before the handler returns
  // without flushing gets a Content-Length, and anything else goes chunked (HTTP/1.1) or
  // until close (HTTP/1.0).
  virtual void writeHeader(int status) = 0;
  // Sends writeHeader(200) first when nothing was sent. false once the client is gone.
  virtual bool write(std::string_view data) = 0;
  // Pushes everything written so far to the client.
  virtual bool flush() = 0;
  // Completes the answer now, as the server would once the handler returns, so that the client
  // has all of it while the handler goes on with work of its own; later writes fail.
  virtual void end() {}
  // Takes the connection over: the server neither reads nor writes it again. Bytes the
  // server had already read beyond the request head come back in `alreadyRead`.
  virtual std::unique_ptr<Conn> hijack(std::string& alreadyRead) = 0;
  // Ends the answer as broken, so that the client cannot take a cut answer for a whole one: an
  // HTTP/1.x connection closes, an HTTP/2 stream is reset.
  virtual void abort() {
    std::string ignored;
    if (auto conn = hijack(ignored)) conn->close();
  }
  // Non-blocking check: true once the client has closed or reset the connection.
  virtual bool clientGone() = 0;
  // After hijack: once the handler returns, the server serves `next` as it served this stream,
  // with the same waits for the client, between requests on the event loop, holding no thread.
  // False where the server does not take streams back; `next` is then still the caller's.
  virtual bool handBack(HandedBack& next) {
    static_cast<void>(next);
    return false;
  }
};

// How long a server waits for its client; 0 is no limit. They bound only waiting for the
// client's next request, never a body, an upstream or a long answer being written.
struct ClientWaits {
  std::chrono::milliseconds firstByte{0};  // from the stream's start to its first request's first byte
  std::chrono::milliseconds head{0};       // from a request's first byte to the blank line ending its head
  std::chrono::milliseconds idle{0};       // from the end of an answer to the next request's first byte
};

// The usual figures of web servers and proxies: half a minute for a head, two minutes for a
// kept-alive connection to be used again.
inline constexpr ClientWaits kClientWaits{std::chrono::seconds(30), std::chrono::seconds(30),
                                          std::chrono::seconds(120)};

// A served connection whose client goes quiet keeps its thread this long for the next message
// before it waits on the event loop: a busy client sends again about a round trip after an
// answer, and on a loaded machine parking and waking cost more than a request.
inline constexpr std::chrono::milliseconds kQuietBeforeParking{10};

// One server-side HTTP/1.x stream over a Conn: the server's connection loop, and the
// proxy's loop inside each intercepted tunnel, are both built on it.
class ServerStream {
 public:
  explicit ServerStream(std::unique_ptr<Conn> conn, std::string alreadyRead = {});
  ~ServerStream();
  ServerStream(const ServerStream&) = delete;
  ServerStream& operator=(const ServerStream&) = delete;

  // Reads the next request head; its body is then read through req.body.
  // false: the client ended the stream cleanly between requests.
  // An HTTP/1.1 request without Host fails with "missing required Host header".
  // "PRI * HTTP/2.0" (a client starting HTTP/2) is returned as a request of version 20.
  Result<bool> readRequest(Request& req);
  // Bounds the waits of every later readRequest; a client that sends nothing in time ends the
  // stream as if it had closed, one stuck in the middle of a head is answered 408.
  void limitClientWaits(const ClientWaits& waits);
  // After readRequest failed: the status that answers it (400, 408, 431, 501, 505), or 0 when
  // the stream broke and nothing should be answered.
  int errorStatus() const;
  // Answers a request that could not be read (400 and the like) and ends the stream.
  void writeError(int status, std::string_view text);
  // The writer for the request just read. Finish it with finishResponse.
  ResponseWriter& responseWriter(Request& req);
  // Completes the answer (framing, rest of the request body drained). Returns whether the
  // stream may carry another request (keep-alive, not hijacked, nothing failed).
  bool finishResponse();
  Conn* conn();  // nullptr once hijacked
  // Whether the next request begins to arrive within `limit`: bytes read ahead, or the
  // connection readable (an end counts too).
  bool nextRequestWithin(std::chrono::milliseconds limit);
  // Frees what the stream holds only while reading, for a stream that will wait long.
  void releaseIdleMemory();
  // Drops the connection at once, without finishing the answer. The destructor instead
  // closes gracefully: send side first, then a short wait for the client's last bytes.
  void close();

  // Lets this stream's handlers hand their connection back (ResponseWriter::handBack); the
  // server that calls this serves what takeHandedBack gives once the stream has ended.
  void acceptHandBacks();
  // One of stream and http2. Destroying it takes http/http2_server.hpp.
  struct Next {
    std::unique_ptr<ServerStream> stream;  // with this stream's waits, taking hand-backs too
    Handler handler;
    ReadFailed readFailed;
    std::unique_ptr<Http2Session> http2;
  };
  std::optional<Next> takeHandedBack();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves one stream until it ends: read, handle, answer, repeat while keep-alive holds; then the
// streams its handlers handed back, one after another.
// An exception escaping the handler is logged with the client's address and closes the stream.
void serveStream(ServerStream& stream, const Handler& handler, const ReadFailed& readFailed = {});

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection. When it fails, `temporary` says whether retrying makes sense.
  virtual Result<std::unique_ptr<Conn>> accept(bool& temporary) = 0;
  // accept() without holding the caller: `done` gets what accept() would give, later and on
  // another thread. The default runs accept() on a thread of its own.
  using AcceptDone = std::function<void(Result<std::unique_ptr<Conn>> accepted, bool temporary)>;
  virtual void acceptAsync(AcceptDone done);
  virtual int port() const = 0;
  virtual void close() = 0;
};

// ":8080" listens on every local address, IPv4 and IPv6; "127.0.0.1:0" on one.
Result<std::unique_ptr<Listener>> listenTcp(const std::string& address);

// How many connections are served at once; 0 in a field is no bound.
struct ConnectionBudget {
  std::size_t total = 0;
  std::size_t perPeer = 0;        // for each remote address (not one of this machine's)
  std::size_t reservedLocal = 0;  // of total, slots that only this machine's clients may take
  // Of the connections held, how many are served on workers at once; the rest wait on the loop,
  // holding only their socket, until one of these slots frees.
  std::size_t busy = 0;
  std::size_t reservedLocalBusy = 0;  // of busy, slots that only this machine's clients may take
};

// Accepts connections and serves them, waiting for clients as `waits` allow (no limits by
// default). A connection waits for its next request on the event loop, holding no thread; once
// bytes arrive, a worker thread serves it while requests keep coming. A temporary accept
// failure is logged "http: Accept error: %v; retrying in %v" and retried after 5 ms, doubling
// to 1 s. Returns only on a lasting accept failure. A remote client over its share of `budget`
// is answered 503 and closed at once; when every slot is busy (which only local clients can
// bring about), accepting pauses until one ends, and newer clients wait in the listen backlog.
// A held connection whose request finds every busy slot taken waits on the loop for one.
Error serve(Listener& listener, Handler handler, ConnectionBudget budget = {}, ClientWaits waits = {});

}  // namespace harrowbay::http
