#include <memory>

#include "web/api.hpp"
#include "web/record_queue.hpp"

namespace harrowbay::web {

namespace {

constexpr std::size_t kQueueCapacity = 100;
constexpr std::string_view kConnectedEvent = "event: connected\ndata: {\"status\":\"connected\"}\n\n";

// Runs the unregister function on every way out of the handler.
struct Unregister {
  std::function<void()> fn;
  ~Unregister() {
    if (fn) fn();
  }
};

}  // namespace

void API::handleSSE(net::ResponseWriter& w, net::Request&) {
  // Shared with the listener: a NotifyResponse that copied the listeners before we
  // unregistered may still put a record in after we are gone.
  auto notify = std::make_shared<RecordQueue>(kQueueCapacity);
  // Subscribed before the connected event goes out, so a client that has seen it misses
  // nothing; what arrives meanwhile waits in the queue and follows the connected event.
  Unregister unregister{store->OnResponse([notify](const storage::RecordPtr& r) { notify->tryPush(r); })};

  auto& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  w.writeHeader(200);
  w.write(kConnectedEvent);
  w.flush();

  while (!w.clientGone()) {
    auto record = notify->pop(clientCheckInterval);
    if (!record) continue;
    std::string event = "data: ";
    storage::appendRecordJson(event, *record);
    event += "\n\n";
    // A failed write means the connection is dead; waiting on would only hold the thread.
    if (!w.write(event) || !w.flush()) break;
  }
}

}  // namespace harrowbay::web
