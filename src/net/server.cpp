#include <exception>
#include <system_error>
#include <thread>

#include "net/http.hpp"
#include "net/logger.hpp"

namespace harrowbay::net {

namespace {

constexpr std::chrono::milliseconds kFirstRetry{5};
constexpr std::chrono::milliseconds kLongestRetry{1000};

// Go's duration text for the retry pauses: "5ms", "640ms", "1s".
std::string durationText(std::chrono::milliseconds d) {
  long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  std::string frac = std::to_string(ms % 1000 + 1000).substr(1);
  while (frac.back() == '0') frac.pop_back();
  return std::to_string(ms / 1000) + "." + frac + "s";
}

}  // namespace

void serveStream(ServerStream& stream, const Handler& handler) {
  Request req;
  try {
    while (true) {
      Error err;
      if (!stream.readRequest(req, err)) {
        if (err && stream.errorStatus() != 0) stream.writeError(stream.errorStatus(), err.text());
        return;
      }
      handler(stream.responseWriter(req), req);
      if (!stream.finishResponse()) return;
    }
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", req.remoteAddr, e.what());
  } catch (...) {
    logf("http: panic serving {}: unknown exception", req.remoteAddr);
  }
  stream.close();
}

Error serve(Listener& listener, Handler handler) {
  auto shared = std::make_shared<const Handler>(std::move(handler));
  std::chrono::milliseconds retry{0};
  while (true) {
    Error err;
    bool temporary = false;
    std::unique_ptr<Conn> conn = listener.accept(err, temporary);
    if (!conn) {
      if (!temporary) return err;
      retry = retry.count() == 0 ? kFirstRetry : std::min(retry * 2, kLongestRetry);
      logf("http: Accept error: {}; retrying in {}", err.text(), durationText(retry));
      std::this_thread::sleep_for(retry);
      continue;
    }
    retry = std::chrono::milliseconds(0);
    std::string peer = conn->remoteAddr();
    try {
      std::thread([conn = std::move(conn), shared]() mutable {
        ServerStream stream(std::move(conn));
        serveStream(stream, *shared);
      }).detach();
    } catch (const std::system_error& e) {
      // The connection went down with the thread that could not start.
      logf("http: cannot serve {}: {}", peer, e.what());
    }
  }
}

}  // namespace harrowbay::net
