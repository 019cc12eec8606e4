#include "proxy/own_addresses.hpp"

#include <cstring>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace harrowbay::proxy {

namespace {

bool isLoopbackOrAny(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(a);
    std::uint32_t ip = ntohl(in->sin_addr.s_addr);
    return (ip >> 24) == 127 || ip == 0;
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(a);
  const unsigned char* b = in6->sin6_addr.s6_addr;
  static const unsigned char zero[16] = {};
  static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, zero, 16) == 0 || std::memcmp(b, loop, 16) == 0 ||
         (std::memcmp(b, mapped, 12) == 0 && (b[12] == 127 || (b[12] | b[13] | b[14] | b[15]) == 0));
}

// Only an address assigned to this machine can be bound.
bool isLocalAddress(const sockaddr* a) {
  socklen_t len = a->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  sockaddr_storage copy{};
  std::memcpy(&copy, a, len);
  if (a->sa_family == AF_INET) reinterpret_cast<sockaddr_in*>(&copy)->sin_port = 0;
  else reinterpret_cast<sockaddr_in6*>(&copy)->sin6_port = 0;
  auto s = socket(a->sa_family, SOCK_DGRAM, 0);
#ifdef _WIN32
  if (s == INVALID_SOCKET) return false;
  bool local = bind(s, reinterpret_cast<sockaddr*>(&copy), len) == 0;
  closesocket(s);
#else
  if (s < 0) return false;
  bool local = bind(s, reinterpret_cast<sockaddr*>(&copy), len) == 0;
  ::close(s);
#endif
  return local;
}

}  // namespace

void OwnAddresses::addPort(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  ports_.insert(port);
}

bool OwnAddresses::contains(const sockaddr* address) const {
  if (address->sa_family != AF_INET && address->sa_family != AF_INET6) return false;
  int port = ntohs(address->sa_family == AF_INET ? reinterpret_cast<const sockaddr_in*>(address)->sin_port
                                                 : reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!ports_.count(port)) return false;
  }
  return isLoopbackOrAny(address) || isLocalAddress(address);
}

}  // namespace harrowbay::proxy
