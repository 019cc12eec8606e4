#pragma once
// The addresses this process listens on, so the proxy never forwards a request to itself.
#include <mutex>
#include <set>

struct sockaddr;

namespace harrowbay::http {

class OwnAddresses {
 public:
  void addPort(int port);
  // True when a connection to `address` would reach one of our listeners: one of our ports
  // on a loopback, unspecified or local address of this machine.
  bool contains(const sockaddr* address) const;

 private:
  mutable std::mutex mu_;
  std::set<int> ports_;
};

}  // namespace harrowbay::http
