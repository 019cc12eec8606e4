#include "platform/interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace harrowbay::platform {

namespace {

std::optional<std::vector<std::uint8_t>> addressBytes(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    auto* p = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
    return std::vector<std::uint8_t>(p, p + 4);
  }
  if (sa->sa_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    auto* p = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
    return std::vector<std::uint8_t>(p, p + 16);
  }
  return std::nullopt;
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Error(std::string("getifaddrs: ") + std::strerror(errno));
  // getifaddrs gives one entry per address; group them by interface, first-seen order.
  std::vector<NetInterface> out;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    NetInterface* itf = nullptr;
    for (auto& known : out)
      if (known.name == a->ifa_name) itf = &known;
    if (!itf) {
      out.push_back({a->ifa_name,
                     (a->ifa_flags & IFF_UP) != 0,
                     (a->ifa_flags & IFF_LOOPBACK) != 0,
                     (a->ifa_flags & IFF_BROADCAST) != 0,
                     {}});
      itf = &out.back();
    }
    if (auto bytes = addressBytes(a->ifa_addr)) itf->addresses.push_back(std::move(*bytes));
  }
  freeifaddrs(list);
  return out;
}

std::optional<std::vector<std::uint8_t>> udpRouteLocalAddress(const std::array<std::uint8_t, 4>& remote,
                                                              std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, remote.data(), 4);
  std::optional<std::vector<std::uint8_t>> result;
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    result = addressBytes(reinterpret_cast<sockaddr*>(&local));
  close(fd);
  return result;
}

std::optional<std::uint16_t> tcpServicePort(std::string_view name) {
  std::string text(name);
  servent buf{};
  servent* found = nullptr;
  char scratch[1024];
  if (getservbyname_r(text.c_str(), "tcp", &buf, scratch, sizeof scratch, &found) != 0 || !found) return std::nullopt;
  return ntohs(static_cast<std::uint16_t>(found->s_port));
}

}  // namespace harrowbay::platform
