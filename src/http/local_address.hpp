#pragma once
// Whether an address is this machine's own. Only this machine's clients may reach its services
// through the proxy, and connection slots are kept for them.
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string_view>

namespace harrowbay::http {

// Loopback, unspecified (IPv4-mapped IPv6 forms included) or assigned to one of this
// machine's interfaces.
bool isThisMachine(const boost::asio::ip::address& address);
bool isThisMachine(const sockaddr* address);

// The endpoint of a peer "1.2.3.4:5" or "[::1]:5"; none when the text is no such address.
std::optional<boost::asio::ip::tcp::endpoint> peerEndpoint(std::string_view remoteAddr);

// A peer on this machine: loopback, or one of its own addresses (redirect mode's diverted
// connections arrive from the LAN address). false when the text is no address.
bool isLocalPeer(std::string_view remoteAddr);

// The host part of a peer address: "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1".
std::string_view peerHost(std::string_view remoteAddr);

}  // namespace harrowbay::http
