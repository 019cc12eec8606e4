#include "http/client_connection.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/logger.hpp"
#include "http/event_loop.hpp"
#include "http/http2_server.hpp"
#include "http/local_address.hpp"
#include "http/readable_wait.hpp"
#include "http/tcp_conn.hpp"
#include "http/worker_pool.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;

namespace {

class ClientConnection final : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(std::unique_ptr<Conn> conn, std::shared_ptr<const ServingRules> rules, ConnectionSlot slot)
      : tcp_(tcpUnder(conn.get())),
        peer_(conn->remoteAddr()),
        local_(isLocalPeer(peer_)),
        stream_(std::make_unique<ServerStream>(std::move(conn))),
        rules_(std::move(rules)),
        handler_(rules_->handler),
        slot_(std::move(slot)),
        strand_(asio::make_strand(eventLoop())),
        timer_(strand_) {
    stream_->limitClientWaits(rules_->waits);
    stream_->acceptHandBacks();
  }

  void start() {
    asio::co_spawn(
        strand_, [self = shared_from_this()] { return self->run(); }, asio::detached);
  }

 private:
  // The connection's life, on the strand. It waits for each request's first bytes on the loop,
  // holding no thread; a connection that cannot wait there is served on a worker throughout.
  asio::awaitable<void> run() {
    while (true) {
      if (tcp_) {
        const std::chrono::milliseconds limit = http2_          ? http2_->quietLimit()
                                                : firstRequest_ ? rules_->waits.firstByte
                                                                : rules_->waits.idle;
        if (!co_await bytesWithin(limit)) {
          if (!http2_) {
            stream_->close();
            co_return;
          }
          // HTTP/2 says goodbye with a frame, which a worker writes.
          quietRanOut_ = true;
          co_await servedOnWorker();
          co_return;
        }
      }
      if (!co_await servedOnWorker()) co_return;
    }
  }

  // True when bytes came, or when the socket cannot wait on the loop: a worker then waits for
  // them instead, from now on.
  asio::awaitable<bool> bytesWithin(std::chrono::milliseconds limit) {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [this, limit](auto handler) {
          auto resume = std::make_shared<decltype(handler)>(std::move(handler));
          auto done = [resume](bool readable) { std::move (*resume)(readable); };
          if (awaitReadable(*tcp_, timer_, limit, done)) return;
          tcp_ = nullptr;
          asio::post(strand_, [done] { done(true); });
        },
        asio::use_awaitable);
  }

  // Served on a worker once a busy slot is free; true when the connection went quiet and waits
  // on the loop again.
  asio::awaitable<bool> servedOnWorker() {
    return asio::async_initiate<const asio::use_awaitable_t<>, void(bool)>(
        [self = shared_from_this()](auto handler) {
          auto done = std::make_shared<decltype(handler)>(std::move(handler));
          self->rules_->busy->take(self->local_, [self, done] { self->startWorker(done); });
        },
        asio::use_awaitable);
  }

  // Holding a busy slot; `done` resumes run() on the strand.
  template <typename Done>
  void startWorker(std::shared_ptr<Done> done) {
    auto finish = [done](bool open) {
      auto resume = [done, open]() mutable { std::move (*done)(open); };
      asio::post(asio::get_associated_executor(*done), std::move(resume));
    };
    if (Error err = connectionWorkers().run([self = shared_from_this(), finish] { finish(self->serve()); })) {
      logf("http: cannot serve {}: {}", peer_, err.text());
      if (stream_) {
        stream_->close();
      } else {
        http2_->conn().close();
      }
      rules_->busy->give(local_);
      finish(false);
    }
  }

  // On a worker: requests are served while they keep coming, and then those of a stream a
  // handler handed back (a tunnel), which waits on the loop in its turn.
  bool serve() {
    bool open = false;
    if (quietRanOut_) {
      http2_->endQuiet();
    } else if (http2_) {
      open = serveHttp2();
    } else {
      open = serveHttp1();
    }
    if (open) {
      if (stream_) stream_->releaseIdleMemory();
    } else {
      // Their graceful close may wait a little: here, never on the loop.
      stream_.reset();
      http2_.reset();
    }
    rules_->busy->give(local_);
    return open;
  }

  // Where the connection cannot wait on the loop, it holds its worker to the end.
  bool serveHttp2() {
    if (tcp_) return http2_->serveWhileBusy();
    http2_->serveToEnd();
    return false;
  }

  bool serveHttp1() {
    const auto goOn = [this] { return !tcp_ || stream_->nextRequestWithin(kQuietBeforeParking); };
    firstRequest_ = false;
    bool open = serveRequests(*stream_, handler_, readFailed_, goOn);
    while (!open) {
      std::optional<ServerStream::Next> next = stream_->takeHandedBack();
      if (!next) break;
      if (next->http2) {
        stream_.reset();
        http2_ = std::move(next->http2);
        tcp_ = tcpUnder(&http2_->conn());
        return serveHttp2();
      }
      stream_ = std::move(next->stream);
      handler_ = std::move(next->handler);
      readFailed_ = std::move(next->readFailed);
      tcp_ = tcpUnder(stream_->conn());
      firstRequest_ = !goOn();  // a client that opens a tunnel ahead of its requests waits on the loop
      open = firstRequest_ || serveRequests(*stream_, handler_, readFailed_, goOn);
    }
    return open;
  }

  TcpConn* tcp_;  // the stream's connection, when it can wait on the loop
  std::string peer_;
  bool local_;
  std::unique_ptr<ServerStream> stream_;  // HTTP/1.x, until a handler hands back HTTP/2
  std::unique_ptr<Http2Session> http2_;
  bool quietRanOut_ = false;  // the HTTP/2 client stayed quiet too long
  std::shared_ptr<const ServingRules> rules_;
  // The stream's, handed on between the strand and a worker like the stream itself.
  Handler handler_;
  ReadFailed readFailed_;
  bool firstRequest_ = true;  // the stream has not begun its first request yet
  ConnectionSlot slot_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
};

}  // namespace

void serveClient(std::unique_ptr<Conn> conn, std::shared_ptr<const ServingRules> rules, ConnectionSlot slot) {
  std::make_shared<ClientConnection>(std::move(conn), std::move(rules), std::move(slot))->start();
}

}  // namespace harrowbay::http
