#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <exception>
#include <future>
#include <system_error>
#include <thread>

#include "http/client_connection.hpp"
#include "http/connection_shares.hpp"
#include "http/event_loop.hpp"
#include "http/http.hpp"
#include "http/http2_server.hpp"
#include "http/local_address.hpp"
#include "base/logger.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;

namespace {

constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{1000};

// Go's duration text for the retry pauses: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000 + 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

// Said on a fresh connection, whose send buffer is empty: the write cannot block.
void refuseOverShare(Conn& conn) {
  constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 54\r\nConnection: close\r\n\r\n"
      "503 Service Unavailable: too many connections from you";
  static_assert(kReply.size() - kReply.find("\r\n\r\n") - 4 == 54);
  conn.writeAll(kReply);
  conn.close();
}

// Accepts on the event loop, one connection at a time, until the listener fails for good.
class AcceptLoop final : public std::enable_shared_from_this<AcceptLoop> {
 public:
  AcceptLoop(Listener& listener, std::shared_ptr<const ServingRules> rules, ConnectionBudget budget)
      : listener_(listener),
        rules_(std::move(rules)),
        shares_(std::make_shared<ConnectionShares>(budget)),
        retryTimer_(eventLoop()) {}

  Error run() {
    std::future<Error> ended = ended_.get_future();
    acceptNext();
    return ended.get();
  }

 private:
  void acceptNext() {
    auto self = shared_from_this();
    if (!shares_->hasRoomOr([self] { asio::post(eventLoop(), [self] { self->acceptNext(); }); })) return;
    listener_.acceptAsync(
        [self](Result<std::unique_ptr<Conn>> conn, bool temporary) { self->accepted(std::move(conn), temporary); });
  }

  void accepted(Result<std::unique_ptr<Conn>> conn, bool temporary) {
    if (!conn.ok()) {
      if (!temporary) {
        ended_.set_value(conn.error());
        return;
      }
      retry_ = retry_.count() == 0 ? kFirstRetry : std::min(retry_ * 2, kLongestRetry);
      logf("http: Accept error: {}; retrying in {}", conn.error().text(), durationText(retry_));
      retryTimer_.expires_after(retry_);
      retryTimer_.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->acceptNext(); });
      return;
    }
    retry_ = std::chrono::milliseconds(0);
    admit(*std::move(conn));
    acceptNext();
  }

  void admit(std::unique_ptr<Conn> conn) {
    std::string peer = conn->remoteAddr();
    std::string host(peerHost(peer));
    bool local = isLocalPeer(peer);
    if (!shares_->take(host, local)) {
      refuseOverShare(*conn);
      return;
    }
    serveClient(std::move(conn), rules_, ConnectionSlot(shares_, std::move(host), local));
  }

  Listener& listener_;
  const std::shared_ptr<const ServingRules> rules_;
  const std::shared_ptr<ConnectionShares> shares_;
  asio::steady_timer retryTimer_;
  std::chrono::milliseconds retry_{0};  // touched by one accept step at a time
  std::promise<Error> ended_;
};

}  // namespace

void Listener::acceptAsync(AcceptDone done) {
  try {
    std::thread([this, done] {
      bool temporary = false;
      Result<std::unique_ptr<Conn>> conn = accept(temporary);
      done(std::move(conn), temporary);
    }).detach();
  } catch (const std::system_error& e) {
    done(Error(std::string("accept: ") + e.what()), true);
  }
}

bool serveRequests(ServerStream& stream, const Handler& handler, const ReadFailed& readFailed,
                   const std::function<bool()>& goOn) {
  Request req;
  try {
    while (true) {
      Result<bool> read = stream.readRequest(req);
      if (!read.ok() || !*read) {
        if (!read.ok() && readFailed) readFailed(read.error());
        if (!read.ok() && stream.errorStatus() != 0) stream.writeError(stream.errorStatus(), read.error().text());
        return false;
      }
      handler(stream.responseWriter(req), req);
      if (!stream.finishResponse()) return false;
      if (!goOn()) return true;
    }
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", req.remoteAddr, e.what());
  } catch (...) {
    logf("http: panic serving {}: unknown exception", req.remoteAddr);
  }
  stream.close();
  return false;
}

void serveStream(ServerStream& stream, const Handler& handler, const ReadFailed& readFailed) {
  const auto always = [] { return true; };
  stream.acceptHandBacks();
  serveRequests(stream, handler, readFailed, always);
  for (std::optional<ServerStream::Next> next = stream.takeHandedBack(); next;) {
    if (next->http2) {
      next->http2->serveToEnd();
      return;
    }
    serveRequests(*next->stream, next->handler, next->readFailed, always);
    std::optional<ServerStream::Next> after = next->stream->takeHandedBack();
    next = std::move(after);
  }
}

Error serve(Listener& listener, Handler handler, ConnectionBudget budget, ClientWaits waits) {
  auto rules = std::make_shared<const ServingRules>(
      ServingRules{std::move(handler), waits, std::make_shared<BusySlots>(budget.busy, budget.reservedLocalBusy)});
  return std::make_shared<AcceptLoop>(listener, std::move(rules), budget)->run();
}

}  // namespace harrowbay::http
