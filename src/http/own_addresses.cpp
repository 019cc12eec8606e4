#include "http/own_addresses.hpp"

#include "http/local_address.hpp"

namespace harrowbay::http {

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
  return isThisMachine(address);
}

}  // namespace harrowbay::http
