#include "app/main_listener.hpp"

#include <fmt/format.h>

#include "base/logger.hpp"

namespace harrowbay::app {

std::unique_ptr<net::Listener> listenMainPort(int64_t& port, Error& err) {
  std::unique_ptr<net::Listener> listener;
  // An out-of-range port must fail here rather than be narrowed to some other port.
  if (port >= 0 && port <= 65535) {
    Error first;
    listener = net::listenTcp(fmt::format(":{}", port), first);
  }
  if (!listener) {
    listener = net::listenTcp(":0", err);
    if (!listener) return nullptr;
    net::logf("端口被占用，已切换到端口 {}", listener->port());
    net::logf("请相应修改代理设置和访问地址");
  }
  port = listener->port();
  return listener;
}

}  // namespace harrowbay::app
