#include "app/main_listener.hpp"

#include <fmt/format.h>

#include "base/logger.hpp"

namespace harrowbay::app {

Result<std::unique_ptr<http::Listener>> listenMainPort(int64_t& port) {
  // An out-of-range port must fail here rather than be narrowed to some other port.
  if (port >= 0 && port <= 65535) {
    if (Result<std::unique_ptr<http::Listener>> asked = http::listenTcp(fmt::format(":{}", port)); asked.ok()) {
      port = (*asked)->port();
      return asked;
    }
  }
  Result<std::unique_ptr<http::Listener>> picked = http::listenTcp(":0");
  if (!picked.ok()) return picked;
  logf("端口被占用，已切换到端口 {}", (*picked)->port());
  logf("请相应修改代理设置和访问地址");
  port = (*picked)->port();
  return picked;
}

}  // namespace harrowbay::app
