#include "app/front_door.hpp"

#include <boost/asio/ip/address.hpp>

#include <utility>

#include "web/console_host.hpp"
#include "web/server.hpp"

namespace harrowbay::app {

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

void refuseRemoteConsole(http::ResponseWriter& w) {
  web::guardConsoleAnswer(w.header());
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(403);
  w.write("Forbidden: the console only answers requests from this machine\n");
}

}  // namespace

bool isLoopbackPeer(std::string_view remoteAddr) {
  std::string_view host = remoteAddr;
  if (startsWith(host, "[")) {
    auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (auto zone = host.find('%'); zone != std::string_view::npos) host = host.substr(0, zone);

  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, addr.to_v6()).is_loopback();
  return addr.is_loopback();
}

FrontDoor::FrontDoor(http::Handler proxy, http::Handler console)
    : p_(std::move(proxy)), webHandler_(std::move(console)) {}

void FrontDoor::operator()(http::ResponseWriter& w, http::Request& req) const {
  if (req.method == "CONNECT" || !req.url.scheme.empty()) {
    p_(w, req);
    return;
  }
  if (req.host.empty() || web::isConsoleHost(req.host)) {
    // The Host header is the client's to choose; only the peer address says who asks.
    if (!isLoopbackPeer(req.remoteAddr)) {
      refuseRemoteConsole(w);
      return;
    }
    webHandler_(w, req);
    return;
  }
  req.url.scheme = "http";
  req.url.host = req.host;
  p_(w, req);
}

}  // namespace harrowbay::app
