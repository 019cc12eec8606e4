#include "http/client_connection.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdint>
#include <system_error>

#include "base/logger.hpp"
#include "http/event_loop.hpp"
#include "http/local_address.hpp"
#include "http/tcp_conn.hpp"
#include "http/worker_pool.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;

namespace {

// A client that keeps its connection busy sends the next request about a round trip after the
// answer: it is served on the same thread, with no hand-off through the loop.
constexpr std::chrono::milliseconds kQuietBeforeParking{2};

// The connection when it can wait on the loop: a TCP socket of the loop's own.
TcpConn* loopSocket(Conn* conn) {
  auto* tcp = dynamic_cast<TcpConn*>(conn);
  if (!tcp) return nullptr;
  asio::execution_context& home = asio::query(tcp->socket().get_executor(), asio::execution::context);
  return &home == &static_cast<asio::execution_context&>(eventLoop()) ? tcp : nullptr;
}

class ClientConnection final : public std::enable_shared_from_this<ClientConnection> {
 public:
  ClientConnection(std::unique_ptr<Conn> conn, std::shared_ptr<const ServingRules> rules, ConnectionSlot slot)
      : tcp_(loopSocket(conn.get())),
        peer_(conn->remoteAddr()),
        local_(isLocalPeer(peer_)),
        stream_(std::make_unique<ServerStream>(std::move(conn))),
        rules_(std::move(rules)),
        slot_(std::move(slot)),
        strand_(asio::make_strand(eventLoop())),
        timer_(strand_) {
    stream_->limitClientWaits(rules_->waits);
  }

  // A connection that cannot wait on the loop is served on a worker throughout, as a blocking
  // stream.
  void start() {
    if (tcp_) {
      park(rules_->waits.firstByte);
    } else {
      toWorker();
    }
  }

 private:
  void park(std::chrono::milliseconds limit) {
    stream_->releaseIdleMemory();
    asio::dispatch(strand_, [self = shared_from_this(), limit] { self->waitForBytes(limit); });
  }

  // On the strand. Bytes arriving (or the client's end) and the limit running out race; the
  // first settles the round, and the other's handler finds it settled.
  void waitForBytes(std::chrono::milliseconds limit) {
    const std::uint64_t round = ++round_;
    if (limit.count() > 0) {
      timer_.expires_after(limit);
      timer_.async_wait([self = shared_from_this(), round](const boost::system::error_code& ec) {
        if (ec || !self->settle(round)) return;
        self->stream_->close();  // quiet too long: it ends as if the client had closed
      });
    }
    tcp_->socket().async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this(), round](const boost::system::error_code& ec) {
          if (!self->settle(round)) return;
          self->timer_.cancel();
          if (ec) {
            self->stream_->close();
            return;
          }
          self->toWorker();
        }));
  }

  bool settle(std::uint64_t round) {
    if (round != round_) return false;
    ++round_;
    return true;
  }

  void toWorker() {
    rules_->busy->take(local_, [self = shared_from_this()] { self->startWorker(); });
  }

  // Holding a busy slot.
  void startWorker() {
    try {
      connectionWorkers().run([self = shared_from_this()] { self->serve(); });
    } catch (const std::system_error& e) {
      logf("http: cannot serve {}: {}", peer_, e.what());
      stream_->close();
      rules_->busy->give(local_);
    }
  }

  // On a worker: requests are served while they keep coming; a quiet connection goes back to
  // the loop.
  void serve() {
    bool open = serveRequests(*stream_, rules_->handler,
                              [this] { return !tcp_ || stream_->nextRequestWithin(kQuietBeforeParking); });
    if (open) {
      rules_->busy->give(local_);
      park(rules_->waits.idle);
    } else {
      stream_.reset();  // its graceful close may wait a little: here, never on the loop
      rules_->busy->give(local_);
    }
  }

  TcpConn* tcp_;  // the stream's connection, when it can wait on the loop
  std::string peer_;
  bool local_;
  std::unique_ptr<ServerStream> stream_;
  std::shared_ptr<const ServingRules> rules_;
  ConnectionSlot slot_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer timer_;
  std::uint64_t round_ = 0;  // waits started; touched on the strand only
};

}  // namespace

void serveClient(std::unique_ptr<Conn> conn, std::shared_ptr<const ServingRules> rules, ConnectionSlot slot) {
  std::make_shared<ClientConnection>(std::move(conn), std::move(rules), std::move(slot))->start();
}

}  // namespace harrowbay::http
