#include "web/record_streams.hpp"

#include <functional>
#include <memory>

#include "web/record_queue.hpp"
#include "web/stream_updates.hpp"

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

void writeAnsweredRecords(http::ResponseWriter& w, const std::vector<storage::RecordPtr>& records,
                          RecordEncoder encode) {
  w.header().set("Content-Type", "application/json");
  w.writeHeader(200);
  // Sent in pieces as it is made: a full store's list runs to tens of megabytes, and making
  // it whole first held it (and its copies while growing) on top of the store each time.
  constexpr std::size_t kPiece = 64 * 1024;
  std::string piece = "[";
  bool first = true;
  for (const auto& r : records) {
    if (r->response()->StatusCode <= 0) continue;
    if (!first) piece += ',';
    encode(piece, *r);
    first = false;
    if (piece.size() >= kPiece) {
      if (!w.write(piece)) return;
      piece.clear();
    }
  }
  piece += "]\n";
  w.write(piece);
}

void streamRecordEvents(http::ResponseWriter& w, storage::RequestStore& store, std::chrono::milliseconds checkInterval,
                        RecordEncoder encode) {
  // Shared with the listener: a NotifyResponse that copied the listeners before we
  // unregistered may still put a record in after we are gone.
  auto notify = std::make_shared<RecordQueue>(kQueueCapacity);
  // Subscribed before the connected event goes out, so a client that has seen it misses
  // nothing; what arrives meanwhile waits in the queue and follows the connected event.
  Unregister unregister{store.OnResponse([notify](const storage::RecordPtr& r) { notify->tryPush(r); })};
  Unregister unregisterStreams{
      store.OnStreamChange([notify](const storage::RecordPtr& r, const storage::StreamChange& change) {
        notify->tryPush({r, change});
      })};

  auto& h = w.header();
  h.set("Content-Type", "text/event-stream");
  h.set("Cache-Control", "no-cache");
  h.set("Connection", "keep-alive");
  w.writeHeader(200);
  w.write(kConnectedEvent);
  w.flush();

  StreamUpdates updates;
  while (!w.clientGone()) {
    auto queued = notify->pop(updates.wait(checkInterval));
    std::string event;
    if (queued && queued->change) {
      updates.note(*queued);
    } else if (queued) {
      event = "data: ";
      encode(event, *queued->record);
      event += "\n\n";
    }
    event += updates.takeDue(encode);
    if (event.empty()) continue;
    // A failed write means the connection is dead; waiting on would only hold the thread.
    if (!w.write(event) || !w.flush()) break;
  }
}

}  // namespace harrowbay::web
