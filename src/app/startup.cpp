#include "app/startup.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/banner.hpp"
#include "app/connection_limit.hpp"
#include "app/front_door.hpp"
#include "app/main_listener.hpp"
#include "app/redirect_mode.hpp"
#include "config/command_line.hpp"
#include "config/config.hpp"
#include "http/http.hpp"
#include "base/logger.hpp"
#include "platform/allocator.hpp"
#include "platform/console.hpp"
#include "platform/open_files.hpp"
#include "platform/signals.hpp"
#include "tls/ca.hpp"
#include "engine/forward_proxy.hpp"
#include "tls/trust_check.hpp"
#include "storage/request_store.hpp"
#include "web/server.hpp"

namespace harrowbay::app {

namespace {

void print(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Other threads may be running: end without running destructors under them.
[[noreturn]] void fatal(const std::string& line) {
  stopRedirect();
  logLine(line);
  std::fflush(nullptr);
  std::_Exit(1);
}

[[noreturn]] void shutDown() {
  print("\n正在关闭...\n");
  stopRedirect();
  std::_Exit(0);
}

}  // namespace

int run(int argc, char** argv) {
  platform::prepareConsoleOutput();
  platform::limitAllocatorArenas();

  const std::string program = argc > 0 ? argv[0] : "harrowbay";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  config::CommandLineResult cli = config::parseCommandLine(args);
  if (cli.outcome == config::CommandLineResult::Outcome::help) {
    std::fputs(config::usageText(program).c_str(), stderr);
    return 0;
  }
  if (cli.outcome == config::CommandLineResult::Outcome::error) {
    std::fputs((cli.error + "\n" + config::usageText(program)).c_str(), stderr);
    return 2;
  }

  config::Config cfg = config::LoadConfig();
  const config::CommandLine& given = cli.values;
  cfg.ApplyCLI(given.setFlags, given.port, given.maxRequests, given.redirect, given.redirectHTTPPort,
               given.redirectTLSPort);

  print(bannerText());
  if (!cfg.Redirect.empty()) print(redirectWarningText());

  Result<tls::CA> generated = tls::GenerateCA();
  if (!generated.ok()) fatal(fmt::format("CA 证书生成失败: {}", generated.error().text()));
  const tls::CA& ca = *generated;

  auto store = storage::NewRequestStore(cfg.MaxRequests);
  auto recorder = std::make_shared<engine::Recorder>();
  recorder->OnRequest = [store](const storage::RecordPtr& r) { store->Add(r); };
  recorder->OnResponse = [store](const storage::RecordPtr& r) { store->NotifyResponse(r); };

  auto made = engine::Proxy::New(ca, recorder, nullptr, {.preferHttp2 = cfg.PreferHTTP2, .http2Upstream = nullptr});
  if (!made.ok()) fatal(fmt::format("代理创建失败: {}", made.error().text()));
  const std::shared_ptr<engine::Proxy> forwardProxy = *std::move(made);

  auto console = web::NewServer(store);
  // Replay and raw refetch stay off our own ports, as the proxy does.
  console->api->refuseOwnAddresses(
      [forwardProxy](const sockaddr* address) { return forwardProxy->ownAddresses().contains(address); });
  FrontDoor frontDoor(forwardProxy->Handler(), console->Handler());

  if (!tls::IsCAInstalled()) {
    print(fmt::format("生成本地证书: {}\n\n", tls::caCertFile()));
    print(tls::InstallCertGuide());
  }

  // Bound before redirect mode starts: when the main port moves (taken, or 0), diverted
  // plain HTTP that was to go to the main port must follow it.
  const int64_t requestedPort = cfg.Port;
  Result<std::unique_ptr<http::Listener>> listening = listenMainPort(cfg.Port);
  if (!listening.ok()) fatal(fmt::format("无法找到可用端口: {}", listening.error().text()));
  std::unique_ptr<http::Listener> listener = *std::move(listening);
  forwardProxy->addOwnPort(static_cast<int>(cfg.Port));

  if (!cfg.Redirect.empty()) {
    const int64_t httpPort = cfg.RedirectHTTPPort == requestedPort ? cfg.Port : cfg.RedirectHTTPPort;
    startRedirect(cfg.Redirect, httpPort, cfg.RedirectTLSPort, "", ca, cfg.PreferHTTP2);
  }

  platform::watchShutdown(shutDown);

  logf("浏览器打开地址，启动在 http://localhost:{}", cfg.Port);
  Error serveErr =
      http::serve(*listener, frontDoor, connectionBudget(platform::raiseOpenFileLimit()), http::kClientWaits);
  fatal(fmt::format("服务器错误: {}", serveErr.text()));
}

}  // namespace harrowbay::app
