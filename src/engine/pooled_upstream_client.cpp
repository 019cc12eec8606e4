#include "engine/pooled_upstream_client.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/exchange_deadline.hpp"
#include "engine/upstream_dial.hpp"
#include "http/header_text.hpp"
#include "http/response_reader.hpp"
#include "http/socket_native.hpp"
#include "http/thread_owned.hpp"
#include "http/upstream_answer.hpp"
#include "tls/tls_conn.hpp"

namespace harrowbay::engine {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kIdlePerKey = 2;  // a thread runs one exchange at a time
constexpr std::size_t kIdleInAll = 8;
constexpr auto kIdleFor = std::chrono::seconds(30);
constexpr std::size_t kPieceSize = 32 * 1024;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// A kept connection that has something to read between exchanges was closed by its server, or
// sent what no request asked for: either way it cannot carry the next one.
bool stillUsable(const http::Conn& conn) {
  if (auto* tls = dynamic_cast<const tls::TlsConn*>(&conn); tls && tls->hasPending()) return false;
  return http::waitReadable(conn.nativeHandle(), std::chrono::milliseconds(0)) == http::WaitResult::timedOut;
}

// The connections one thread keeps open between its exchanges, oldest first.
class IdleConnections {
 public:
  std::unique_ptr<http::Conn> take(const std::string& key) {
    const Clock::time_point now = Clock::now();
    std::erase_if(idle_, [now](const Idle& i) { return now - i.since > kIdleFor; });
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->key != key) continue;
      std::unique_ptr<http::Conn> conn = std::move(it->conn);
      idle_.erase(std::next(it).base());
      if (stillUsable(*conn)) return conn;
      return take(key);
    }
    return nullptr;
  }

  void keep(const std::string& key, std::unique_ptr<http::Conn> conn) {
    std::size_t sameKey = 0;
    for (const Idle& i : idle_) sameKey += i.key == key;
    if (sameKey >= kIdlePerKey) {
      idle_.erase(std::find_if(idle_.begin(), idle_.end(), [&key](const Idle& i) { return i.key == key; }));
    } else if (idle_.size() >= kIdleInAll) {
      idle_.erase(idle_.begin());
    }
    idle_.push_back({key, std::move(conn), Clock::now()});
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<http::Conn> conn;
    Clock::time_point since;
  };
  std::vector<Idle> idle_;
};

bool alpnChosen(http::Conn& conn) {
  auto* tls = dynamic_cast<tls::TlsConn*>(&conn);
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  if (tls) SSL_get0_alpn_selected(tls->ssl(), &protocol, &length);
  return length > 0;
}

std::string requestHead(const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
                        const UpstreamRoute& route) {
  // The absolute form leaves the scheme's own port unsaid, as the Host field does.
  const std::string origin = route.proxy && !route.tls ? route.url.scheme + "://" + hostField(route.url) : "";
  std::string head = request.method + " " + origin + route.url.requestUri() + " HTTP/1.1\r\n";
  const http::Headers empty;
  const http::Headers& fields = request.headers ? *request.headers : empty;
  if (!fields.has("Host")) head += "Host: " + hostField(route.url) + "\r\n";
  if (settings.defaultUserAgent && !fields.has("User-Agent"))
    head += std::string("User-Agent: ") + http::kDefaultUserAgent + "\r\n";
  for (const auto& [name, value] : fields.fields()) {
    if (http::equalFold(name, "Content-Length") || http::equalFold(name, "Transfer-Encoding")) continue;
    head.append(name).append(value.empty() ? ":" : ": ").append(value).append("\r\n");
  }
  if (settings.askGzip) head += "Accept-Encoding: gzip\r\n";
  if (request.method != "HEAD" && (request.body || request.contentLength)) {
    head += request.contentLength ? "Content-Length: " + std::to_string(*request.contentLength) + "\r\n"
                                  : std::string("Transfer-Encoding: chunked\r\n");
  }
  head += "\r\n";
  return head;
}

// One request and its answer over one connection.
class Exchange {
 public:
  Exchange(const http::UpstreamRequest& request, const http::UpstreamSettings& settings, http::UpstreamSink& sink,
           http::UpstreamResult& result)
      : request_(request), sink_(sink), result_(result), answer_(settings, sink, result) {}

  // Whether nothing happened that a retry on another connection would repeat: no byte of the
  // request body taken, no byte of an answer received.
  bool retryable() const { return !bodyTaken_ && !answerStarted_; }

  // Sends the request and streams the answer to the sink. Returns whether conn may carry
  // another exchange.
  bool run(http::Conn& conn, const std::string& head) {
    const Clock::time_point sendStart = Clock::now();
    if (Error err = sendRequest(conn, head)) {
      result_.error = err;
      return false;
    }
    const Clock::time_point sendEnd = Clock::now();
    result_.timings.send = msBetween(sendStart, sendEnd);
    http::ResponseReader reader(conn);
    bool reusable = readAnswer(conn, reader);
    answerStarted_ = reader.anythingRead();
    if (answerStarted_) {
      result_.timings.wait = msBetween(sendEnd, reader.firstByteAt());
      result_.timings.receive = msBetween(reader.firstByteAt(), Clock::now());
    }
    return reusable;
  }

 private:
  Error sendRequest(http::Conn& conn, const std::string& head) {
    if (!request_.body || request_.method == "HEAD") return conn.writeAll(head);
    const bool chunked = !request_.contentLength;
    std::uint64_t left = request_.contentLength.value_or(0);
    std::string_view pending = head;  // goes out with the first piece
    for (;;) {
      std::size_t want =
          chunked ? piece_.size() : static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_.size()));
      std::size_t got = 0;
      if (want > 0) {
        bodyTaken_ = true;
        Result<std::size_t> read = request_.body->read(piece_.data(), want);
        if (!read.ok()) return read.error();
        got = *read;
      }
      std::string_view data(piece_.data(), got);
      if (!chunked) {
        if (got == 0 && left > 0) return Error("request body ended before its Content-Length");
        left -= data.size();
        std::array<std::string_view, 2> parts{pending, data};
        if (Error err = conn.writeAllParts(parts)) return err;
        if (left == 0) return {};
      } else {
        char size[24];
        int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        std::array<std::string_view, 4> parts{pending, std::string_view(size, static_cast<std::size_t>(sizeLength)),
                                              data, "\r\n"};
        if (Error err = conn.writeAllParts(parts)) return err;
        if (got == 0) return {};
      }
      pending = {};
    }
  }

  bool readAnswer(http::Conn& conn, http::ResponseReader& reader) {
    const bool noBody = request_.method == "HEAD";
    int status = 0;
    do {
      if (Error err = reader.readHead(noBody)) {
        result_.malformedAnswer = reader.badFraming();
        result_.http2Only = reader.http2Answer();
        result_.error = err;
        return false;
      }
      status = reader.status();
      sink_.onStatusLine(reader.statusLine());
      // Interim answers (100 Continue and the like) stay between us and the server.
    } while (status >= 100 && status < 200 && status != 101);

    http::Headers headers = reader.headers();
    if (!answer_.head(status, headers)) {
      answer_.finish({}, {});
      return false;
    }
    bool open = true;
    if (status == 101) {
      // The connection speaks another protocol now: all it sends is the answer's body.
      open = reader.unread().empty() || answer_.body(reader.unread());
      Error broke;
      while (open) {
        Result<std::size_t> got = conn.read(piece_.data(), piece_.size());
        if (!got.ok() || *got == 0) {
          broke = got.error();
          break;
        }
        open = answer_.body(std::string_view(piece_.data(), *got));
      }
      answer_.finish(broke, {});
      return false;
    }
    Result<std::string_view> piece = reader.readBody();
    for (; piece.ok() && !piece->empty(); piece = reader.readBody()) {
      if (!answer_.body(*piece)) {
        answer_.finish({}, {});
        return false;
      }
    }
    answer_.finish(piece.error(), piece.ok() ? reader.trailers() : http::Headers());
    return !result_.error && reader.reusable();
  }

  const http::UpstreamRequest& request_;
  http::UpstreamSink& sink_;
  http::UpstreamResult& result_;
  http::UpstreamAnswer answer_;
  std::array<char, kPieceSize> piece_;
  bool bodyTaken_ = false;
  bool answerStarted_ = false;
};

}  // namespace

http::UpstreamResult PooledUpstreamClient::send(const http::UpstreamRequest& request,
                                                const http::UpstreamSettings& settings, http::UpstreamSink& sink) {
  std::optional<UpstreamRoute> route = needsCurl(settings) || settings.httpVersion != http::HttpVersion::Http1_1
                                           ? std::nullopt
                                           : routeOf(request.url, settings);
  if (!route) return http::sendUpstream(request, settings, sink);
  const std::string head = requestHead(request, settings, *route);
  IdleConnections& idle = http::threadOwned<IdleConnections>();
  ExchangeDeadline deadline(settings.timeLimit);
  for (bool firstTry = true;; firstTry = false) {
    http::UpstreamResult result;
    std::unique_ptr<http::Conn> conn = firstTry ? idle.take(route->key) : nullptr;
    const bool kept = conn != nullptr;
    if (!conn) {
      DialResult dialed = dialUpstream(*route, settings.isOwnAddress, false, deadline.left());
      result.timings.dns = dialed.phases.dns;
      result.timings.connect = dialed.phases.connect;
      result.timings.tls = dialed.phases.tls;
      if (!dialed.conn) {
        result.error = deadline.passed() ? deadline.timedOut() : dialed.error;
        result.refusedAsLoop = dialed.refused;
        result.http2Only = dialed.noCommonProtocol;
        return result;
      }
      conn = std::move(dialed.conn);
    }
    const bool choseNoProtocol = !kept && route->tls && !alpnChosen(*conn);
    Exchange exchange(request, settings, sink, result);
    bool reusable;
    {
      ExchangeDeadline::Watching watching = deadline.watch(*conn);
      reusable = exchange.run(*conn, head);
    }
    if (deadline.cutShort() || (result.error && deadline.passed())) {
      result.error = deadline.timedOut();
    } else if (reusable) {
      idle.keep(route->key, std::move(conn));
    } else if (kept && result.error && exchange.retryable()) {
      continue;  // the server had closed the kept connection before it saw the request
    } else if (choseNoProtocol && result.error && exchange.retryable()) {
      // What an HTTP/2-only server does when a client cannot offer "h2": it takes no protocol of
      // ours and closes. Asking again with "h2" offered costs little if it was something else.
      result.http2Only = true;
    }
    return result;
  }
}

}  // namespace harrowbay::engine
