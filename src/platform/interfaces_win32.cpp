#ifdef _WIN32
#include "platform/interfaces.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <cstring>

#include "platform/library.hpp"
#include "platform/utf16.hpp"

namespace harrowbay::platform {

namespace {

bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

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

bool broadcastCapable(DWORD ifType) {
  switch (ifType) {
    case 6:
    case 9:
    case 37:
    case 71:
    case 144:
      return true;
    default:
      return false;
  }
}

}  // namespace

Result<std::vector<NetInterface>> listInterfaces() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16 * 1024;
  std::vector<std::uint8_t> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the sizing call and the real one; retry a few times.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    rc = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Error("GetAdaptersAddresses: " + systemErrorMessage(rc));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    NetInterface itf;
    itf.name = a->FriendlyName ? narrow(a->FriendlyName) : std::string();
    itf.up = a->OperStatus == IfOperStatusUp;
    itf.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    itf.broadcast = broadcastCapable(a->IfType);
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next)
      if (auto bytes = addressBytes(u->Address.lpSockaddr)) itf.addresses.push_back(std::move(*bytes));
    out.push_back(std::move(itf));
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> udpRouteLocalAddress(const std::array<std::uint8_t, 4>& remote,
                                                              std::uint16_t port) {
  if (!winsockReady()) return std::nullopt;
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return std::nullopt;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, remote.data(), 4);
  std::optional<std::vector<std::uint8_t>> result;
  sockaddr_storage local{};
  int len = sizeof(local);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0)
    result = addressBytes(reinterpret_cast<sockaddr*>(&local));
  closesocket(s);
  return result;
}

std::optional<std::uint16_t> tcpServicePort(std::string_view name) {
  if (!winsockReady()) return std::nullopt;
  std::string text(name);
  const servent* found = getservbyname(text.c_str(), "tcp");
  if (!found) return std::nullopt;
  return ntohs(static_cast<u_short>(found->s_port));
}

}  // namespace harrowbay::platform
#endif
