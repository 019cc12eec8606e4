#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <atomic>
#include <charconv>
#include <mutex>

#include "http/event_loop.hpp"
#include "http/http.hpp"
#include "http/socket_native.hpp"
#include "http/tcp_conn.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// How often a blocked accept looks whether the listener was closed.
constexpr std::chrono::milliseconds kClosedCheck{250};

bool temporaryAcceptError(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors ||                         // EMFILE
         ec == boost::system::errc::too_many_files_open_in_system ||  // ENFILE
         ec == asio::error::no_buffer_space ||                        // ENOBUFS
         ec == asio::error::no_memory ||                              // ENOMEM
         ec == asio::error::connection_aborted ||                     // ECONNABORTED
         ec == asio::error::interrupted;                              // EINTR
}

class TcpListener final : public Listener {
 public:
  explicit TcpListener(tcp::acceptor acceptor)
      : acceptor_(std::move(acceptor)),
        handle_(static_cast<intptr_t>(acceptor_.native_handle())),
        port_(acceptor_.local_endpoint().port()),
        addr_(formatEndpoint(acceptor_.local_endpoint())) {}
  ~TcpListener() override { close(); }

  Result<std::unique_ptr<Conn>> accept(bool& temporary) override {
    while (true) {
      if (closed_) return fail(temporary, "use of closed network connection", false);
      // Polling in steps lets close() from another thread end this wait portably.
      if (waitReadable(handle_, kClosedCheck) == WaitResult::timedOut) continue;
      tcp::socket socket(socketContext());
      boost::system::error_code ec;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_) continue;
        acceptor_.accept(socket, ec);
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      if (ec) return fail(temporary, ec.message(), temporaryAcceptError(ec));
      return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(socket)));
    }
  }

  void acceptAsync(AcceptDone done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) {
      asio::post(acceptor_.get_executor(), [this, done = std::move(done)] { done(closedError(), false); });
      return;
    }
    acceptor_.async_accept([this, done = std::move(done)](const boost::system::error_code& ec, tcp::socket socket) {
      if (!ec) return done(std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(socket))), false);
      if (closed_) return done(closedError(), false);
      done(acceptError(ec.message()), temporaryAcceptError(ec));
    });
  }

  int port() const override { return port_; }

  void close() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    closed_ = true;
    shutdownBoth(handle_);  // wakes a waiting accept at once where the system allows it
    boost::system::error_code ignored;
    acceptor_.close(ignored);
  }

 private:
  Error acceptError(const std::string& why) const { return Error("accept tcp " + addr_ + ": " + why); }
  Error closedError() const { return acceptError("use of closed network connection"); }

  Error fail(bool& temporary, const std::string& why, bool isTemporary) const {
    temporary = isTemporary;
    return acceptError(why);
  }

  std::mutex mutex_;
  tcp::acceptor acceptor_;
  intptr_t handle_;
  int port_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

bool parsePort(std::string_view text, unsigned short& port) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 65535) return false;
  port = static_cast<unsigned short>(value);
  return true;
}

bool openAndBind(tcp::acceptor& acceptor, const tcp::endpoint& ep, bool dualStack, boost::system::error_code& ec,
                 const char*& step) {
  step = "socket";
  acceptor.open(ep.protocol(), ec);
  if (ec) return false;
  if (listenerReusesAddress()) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  step = "bind";
  acceptor.bind(ep, ec);
  if (ec) return false;
  step = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  acceptor.non_blocking(true, ec);
  return !ec;
}

}  // namespace

Result<std::unique_ptr<Listener>> listenTcp(const std::string& address) {
  auto failWith = [&](const std::string& why) { return Error("listen tcp " + address + ": " + why); };
  auto listening = [](tcp::acceptor acceptor) {
    return std::unique_ptr<Listener>(std::make_unique<TcpListener>(std::move(acceptor)));
  };
  std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return failWith("missing port in address");
  std::string host = address.substr(0, colon);
  unsigned short port = 0;
  if (!parsePort(std::string_view(address).substr(colon + 1), port)) return failWith("invalid port");
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  boost::system::error_code ec;
  const char* step = "";
  // On the event loop, where serve() accepts; accept() instead makes sockets for blocking use.
  tcp::acceptor acceptor(eventLoop());
  if (host.empty()) {
    if (openAndBind(acceptor, tcp::endpoint(tcp::v6(), port), true, ec, step)) {
      return listening(std::move(acceptor));
    }
    // No IPv6 on this machine: every IPv4 address will do.
    boost::system::error_code ignored;
    acceptor.close(ignored);
    if (step != std::string_view("socket")) return failWith(std::string(step) + ": " + ec.message());
    if (openAndBind(acceptor, tcp::endpoint(tcp::v4(), port), false, ec, step)) {
      return listening(std::move(acceptor));
    }
    return failWith(std::string(step) + ": " + ec.message());
  }

  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) {
    tcp::resolver resolver(socketContext());
    auto results = resolver.resolve(host, "", ec);
    if (ec || results.empty()) return failWith("lookup " + host + ": " + (ec ? ec.message() : "no address"));
    ip = results.begin()->endpoint().address();
  }
  if (openAndBind(acceptor, tcp::endpoint(ip, port), false, ec, step)) {
    return listening(std::move(acceptor));
  }
  return failWith(std::string(step) + ": " + ec.message());
}

}  // namespace harrowbay::http
