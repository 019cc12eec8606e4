#include "http/tcp_conn.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>

#include "http/socket_native.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

asio::io_context& socketContext() {
  // Never destroyed: connection threads are detached and may still close their sockets while
  // the process exits.
  static asio::io_context* context = new asio::io_context;
  return *context;
}

std::string formatEndpoint(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) {
    a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  }
  std::string port = std::to_string(ep.port());
  return a.is_v6() ? "[" + a.to_string() + "]:" + port : a.to_string() + ":" + port;
}

namespace {

std::string endpointText(const tcp::socket& s, bool remote) {
  boost::system::error_code ec;
  tcp::endpoint ep = remote ? s.remote_endpoint(ec) : s.local_endpoint(ec);
  return ec ? std::string() : formatEndpoint(ep);
}

}  // namespace

TcpConn::TcpConn(tcp::socket socket)
    : socket_(std::move(socket)),
      handle_(static_cast<intptr_t>(socket_.native_handle())),
      remote_(endpointText(socket_, true)),
      local_(endpointText(socket_, false)) {
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
}

TcpConn::~TcpConn() {
  boost::system::error_code ignored;
  socket_.close(ignored);
  if (unowned_) closeHandle(handle_);
}

bool TcpConn::moveTo(asio::io_context& context) {
  asio::execution_context& home = asio::query(socket_.get_executor(), asio::execution::context);
  if (&home == &static_cast<asio::execution_context&>(context)) return true;
  boost::system::error_code ec;
  const tcp protocol = socket_.local_endpoint(ec).protocol();
  if (ec) return false;
  tcp::socket::native_handle_type handle = socket_.release(ec);
  if (ec) return false;
  tcp::socket moved(context);
  moved.assign(protocol, handle, ec);
  if (!ec) {
    socket_ = std::move(moved);
    return true;
  }
  socket_.assign(protocol, handle, ec);
  if (ec) {
    // Neither context takes it: the connection ends, and its descriptor stays open until the
    // destructor so that its number is not handed to another socket under a close() meant for it.
    shutdownBoth(handle_);
    unowned_ = true;
  }
  return false;
}

Error TcpConn::ioError(const char* op, const boost::system::error_code& ec) const {
  return Error(std::string(op) + " tcp " + local_ + "->" + remote_ + ": " + ec.message());
}

bool Conn::inputWithin(std::chrono::milliseconds limit) {
  if (hasBufferedInput()) return true;
  // The carrier's own wait, which may spare its next read a wait of its own.
  if (Conn* under = carrier()) return under->inputWithin(limit);
  return waitReadable(nativeHandle(), limit) != WaitResult::timedOut;
}

bool TcpConn::inputWithin(std::chrono::milliseconds limit) {
  inputSeen_ = waitReadable(handle_, limit) != WaitResult::timedOut;
  return inputSeen_;
}

Result<std::size_t> TcpConn::read(char* buf, std::size_t n) {
  std::chrono::milliseconds limit = readTimeout_.load();
  if (limit.count() > 0 && !std::exchange(inputSeen_, false)) {
    switch (waitReadable(handle_, limit)) {
      case WaitResult::ready:
        break;
      case WaitResult::timedOut:
        return Error("read tcp " + local_ + "->" + remote_ + ": i/o timeout");
      case WaitResult::failed:
        return Error("read tcp " + local_ + "->" + remote_ + ": wait failed");
    }
  }
  boost::system::error_code ec;
  std::size_t got = socket_.read_some(asio::buffer(buf, n), ec);
  if (ec == asio::error::eof) return std::size_t{0};
  if (ec) return ioError("read", ec);
  return got;
}

Error TcpConn::writeAll(std::string_view data) {
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(data.data(), data.size()), ec);
  if (ec) return ioError("write", ec);
  return {};
}

Error TcpConn::writeAllParts(std::span<const std::string_view> parts) {
  // Gathered in groups, so that a head, a chunk and its framing leave in one send.
  constexpr std::size_t kGroup = 8;
  while (!parts.empty()) {
    std::array<asio::const_buffer, kGroup> group;
    std::size_t count = std::min(parts.size(), kGroup);
    for (std::size_t i = 0; i < count; ++i) group[i] = asio::buffer(parts[i].data(), parts[i].size());
    boost::system::error_code ec;
    asio::write(socket_, std::span<const asio::const_buffer>(group.data(), count), ec);
    if (ec) return ioError("write", ec);
    parts = parts.subspan(count);
  }
  return {};
}

void TcpConn::closeWrite() {
  boost::system::error_code ignored;
  socket_.shutdown(tcp::socket::shutdown_send, ignored);
}

TcpConn* tcpUnder(Conn* conn) {
  for (; conn; conn = conn->carrier()) {
    if (auto* tcpConn = dynamic_cast<TcpConn*>(conn)) return tcpConn;
  }
  return nullptr;
}

// The descriptor itself is released by the destructor: closing it here could race with a
// read in another thread and hand its number to a new socket.
void TcpConn::close() { shutdownBoth(handle_); }

Result<std::unique_ptr<Conn>> dialTcp(const std::string& hostText, const std::string& port) {
  bool bracketed = hostText.size() >= 2 && hostText.front() == '[' && hostText.back() == ']';
  std::string host = bracketed ? hostText.substr(1, hostText.size() - 2) : hostText;
  std::string target = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  boost::system::error_code ec;
  tcp::resolver resolver(socketContext());
  auto results = resolver.resolve(host, port, ec);
  if (ec) return Error("dial tcp " + target + ": lookup: " + ec.message());
  tcp::socket socket(socketContext());
  asio::connect(socket, results, ec);
  if (ec) return Error("dial tcp " + target + ": connect: " + ec.message());
  return std::unique_ptr<Conn>(std::make_unique<TcpConn>(std::move(socket)));
}

}  // namespace harrowbay::http
