#include "http/local_address.hpp"

#include <boost/asio/ip/udp.hpp>

#include <charconv>
#include <cstring>
#include <string>

#include "http/tcp_conn.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;

bool isThisMachine(const asio::ip::address& address) {
  asio::ip::address a = address;
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback() || a.is_unspecified()) return true;
  // Only an address assigned to this machine can be bound.
  boost::system::error_code ec;
  asio::ip::udp::socket probe(socketContext());
  probe.open(a.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), ec);
  if (!ec) probe.bind(asio::ip::udp::endpoint(a, 0), ec);
  return !ec;
}

bool isThisMachine(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, bytes.size());
    return isThisMachine(asio::ip::address_v4(bytes));
  }
  if (address->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), &in6->sin6_addr, bytes.size());
    return isThisMachine(asio::ip::address_v6(bytes, in6->sin6_scope_id));
  }
  return false;
}

std::string_view peerHost(std::string_view remoteAddr) {
  if (remoteAddr.starts_with("[")) {
    std::size_t close = remoteAddr.find(']');
    return close == std::string_view::npos ? std::string_view() : remoteAddr.substr(1, close - 1);
  }
  return remoteAddr.substr(0, remoteAddr.rfind(':'));
}

std::optional<asio::ip::tcp::endpoint> peerEndpoint(std::string_view remoteAddr) {
  std::string_view host = peerHost(remoteAddr);
  std::size_t colon = remoteAddr.rfind(':');
  unsigned short port = 0;
  if (colon == std::string_view::npos || colon < host.size()) return std::nullopt;
  std::string_view portText = remoteAddr.substr(colon + 1);
  auto [end, err] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (err != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::tcp::endpoint(ip, port);
}

bool isLocalPeer(std::string_view remoteAddr) {
  auto peer = peerEndpoint(remoteAddr);
  return peer && isThisMachine(peer->address());
}

}  // namespace harrowbay::http
