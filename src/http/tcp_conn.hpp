#pragma once
// Conn over a blocking Boost.Asio TCP socket; used by dialTcp and the TCP listener.
// Accepted sockets live on the event loop, so that an idle one can wait there.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>

#include "http/http.hpp"

namespace harrowbay::http {

// The context dialed sockets are created on. It is never run: all I/O on them is blocking.
boost::asio::io_context& socketContext();

// "1.2.3.4:5" or "[::1]:5"; an IPv4-mapped IPv6 address is shown as IPv4.
std::string formatEndpoint(const boost::asio::ip::tcp::endpoint& ep);

class TcpConn final : public Conn {
 public:
  // Takes a connected socket; turns Nagle's delay off.
  explicit TcpConn(boost::asio::ip::tcp::socket socket);
  ~TcpConn() override;

  Result<std::size_t> read(char* buf, std::size_t n) override;
  Error writeAll(std::string_view data) override;
  Error writeAllParts(std::span<const std::string_view> parts) override;
  void closeWrite() override;
  void close() override;
  std::string remoteAddr() const override { return remote_; }
  std::string localAddr() const override { return local_; }
  void setReadTimeout(std::chrono::milliseconds limit) override { readTimeout_ = limit; }
  intptr_t nativeHandle() const override { return handle_; }
  bool inputWithin(std::chrono::milliseconds limit) override;
  // For waiting on the socket's io_context while no read is under way.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // Hands the socket's registration to `context`, keeping the connection. Every arrival wakes
  // the context that holds the socket, waited for or not; one read by a worker belongs in a
  // context that never runs. Only while nothing waits on the socket in its present context.
  // False where the system cannot move it (Windows before 8.1, Wine): it stays where it was.
  bool moveTo(boost::asio::io_context& context);

 private:
  Error ioError(const char* op, const boost::system::error_code& ec) const;

  boost::asio::ip::tcp::socket socket_;
  intptr_t handle_;
  std::string remote_;
  std::string local_;
  std::atomic<std::chrono::milliseconds> readTimeout_{std::chrono::milliseconds(0)};
  // A wait just saw input, so the next read need not wait again (a system call per request).
  bool inputSeen_ = false;
  bool unowned_ = false;  // moveTo could not give the descriptor to any context
};

// The TCP connection `conn` is or runs over (under TLS, say), or nullptr: the one a wait for
// its input can wait on.
TcpConn* tcpUnder(Conn* conn);

}  // namespace harrowbay::http
