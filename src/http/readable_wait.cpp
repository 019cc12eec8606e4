#include "http/readable_wait.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include <memory>
#include <utility>

#include "http/event_loop.hpp"

namespace harrowbay::http {

namespace asio = boost::asio;

bool awaitReadable(TcpConn& tcp, asio::steady_timer& timer, std::chrono::milliseconds limit,
                   std::function<void(bool readable)> done) {
  if (!tcp.moveTo(eventLoop())) return false;
  // Both handlers run on the strand: the first to come settles the wait, the other finds it settled.
  struct Race {
    std::function<void(bool)> done;
    bool settled = false;
    bool settle() { return !std::exchange(settled, true); }
  };
  auto race = std::make_shared<Race>(Race{std::move(done)});
  asio::dispatch(timer.get_executor(), [&tcp, &timer, limit, race] {
    if (limit.count() > 0) {
      timer.expires_after(limit);
      timer.async_wait([&tcp, race](const boost::system::error_code& ec) {
        if (ec || !race->settle()) return;
        boost::system::error_code ignored;
        tcp.socket().cancel(ignored);
        tcp.moveTo(socketContext());
        race->done(false);
      });
    }
    tcp.socket().async_wait(
        asio::socket_base::wait_read,
        asio::bind_executor(timer.get_executor(), [&tcp, &timer, race](const boost::system::error_code& ec) {
          if (!race->settle()) return;
          timer.cancel();
          tcp.moveTo(socketContext());
          race->done(!ec);
        }));
  });
  return true;
}

}  // namespace harrowbay::http
