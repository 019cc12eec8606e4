#include <exception>
#include <system_error>
#include <thread>

#include "http/connection_shares.hpp"
#include "http/http.hpp"
#include "http/local_address.hpp"
#include "base/logger.hpp"

namespace harrowbay::net {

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

// Gives a taken slot back on every path: after serving, or when the thread never started.
class SlotHold {
 public:
  SlotHold(std::shared_ptr<ConnectionShares> shares, std::string peer, bool local)
      : shares_(std::move(shares)), peer_(std::move(peer)), local_(local) {}
  SlotHold(SlotHold&& other) noexcept = default;
  SlotHold& operator=(SlotHold&&) = delete;
  ~SlotHold() {
    if (shares_) shares_->give(peer_, local_);
  }

 private:
  std::shared_ptr<ConnectionShares> shares_;
  std::string peer_;
  bool local_;
};

// Said on a fresh connection, whose send buffer is empty: the write cannot block.
void refuseOverShare(Conn& conn) {
  constexpr std::string_view kReply =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Content-Length: 54\r\nConnection: close\r\n\r\n"
      "503 Service Unavailable: too many connections from you";
  static_assert(kReply.size() - kReply.find("\r\n\r\n") - 4 == 54);
  Error ignored;
  conn.writeAll(kReply, ignored);
  conn.close();
}

}  // namespace

void serveStream(ServerStream& stream, const Handler& handler) {
  Request req;
  try {
    while (true) {
      Error err;
      if (!stream.readRequest(req, err)) {
        if (err && stream.errorStatus() != 0) stream.writeError(stream.errorStatus(), err.text());
        return;
      }
      handler(stream.responseWriter(req), req);
      if (!stream.finishResponse()) return;
    }
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", req.remoteAddr, e.what());
  } catch (...) {
    logf("http: panic serving {}: unknown exception", req.remoteAddr);
  }
  stream.close();
}

Error serve(Listener& listener, Handler handler, ConnectionBudget budget, ClientWaits waits) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  auto shares = std::make_shared<ConnectionShares>(budget);
  std::chrono::milliseconds retry{0};
  while (true) {
    Error err;
    bool temporary = false;
    shares->waitForRoom();
    std::unique_ptr<Conn> conn = listener.accept(err, temporary);
    if (!conn) {
      if (!temporary) return err;
      retry = retry.count() == 0 ? kFirstRetry : std::min(retry * 2, kLongestRetry);
      logf("http: Accept error: {}; retrying in {}", err.text(), durationText(retry));
      std::this_thread::sleep_for(retry);
      continue;
    }
    retry = std::chrono::milliseconds(0);
    std::string peer = conn->remoteAddr();
    std::string host(peerHost(peer));
    bool local = isLocalPeer(peer);
    if (!shares->take(host, local)) {
      refuseOverShare(*conn);
      continue;
    }
    SlotHold hold(shares, std::move(host), local);
    try {
      std::thread([conn = std::move(conn), shared, waits, hold = std::move(hold)]() mutable {
        ServerStream stream(std::move(conn));
        stream.limitClientWaits(waits);
        serveStream(stream, *shared);
      }).detach();
    } catch (const std::system_error& e) {
      // The connection went down with the thread that could not start.
      logf("http: cannot serve {}: {}", peer, e.what());
    }
  }
}

}  // namespace harrowbay::net
