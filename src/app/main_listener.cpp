#include "app/main_listener.hpp"

#include <fmt/format.h>

#include "base/logger.hpp"

namespace harrowbay::app {

std::unique_ptr<http::Listener> listenMainPort(int64_t& port, Error& err) {
  std::unique_ptr<http::Listener> listener;
  // An out-of-range port must fail here rather than be narrowed to some other port.
  if (port >= 0 && port <= 65535) {
    Error first;
    listener = http::listenTcp(fmt::format(":{}", port), first);
  }
  if (!listener) {
    listener = http::listenTcp(":0", err);
    if (!listener) return nullptr;
    logf("端口被占用，已切换到端口 {}", listener->port());
    logf("请相应修改代理设置和访问地址");
  }
  port = listener->port();
  return listener;
}

}  // namespace harrowbay::app
