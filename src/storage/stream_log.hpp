#pragma once
// What a record shows of a stream while it is still open: the WebSocket messages seen so far
// (bounded per connection) and the body of an event stream as it grows. Safe from any thread;
// the watcher is called with no lock held.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace harrowbay {
class JsonWriter;
}

namespace harrowbay::storage {

enum class MessageDirection { ClientToServer, ServerToClient };

struct WebSocketMessage {
  std::int64_t Index = 0;  // 0, 1, ... in the order the log took them
  MessageDirection Direction = MessageDirection::ClientToServer;
  std::chrono::system_clock::time_point Time;
  std::string Type;        // "text", "binary", "close", "ping" or "pong"
  std::uint64_t Size = 0;  // payload bytes as sent (compressed when Compressed)
  bool Compressed = false;
  std::string Preview;  // the first bytes of the payload, inflated when it could be
};

// What changed, for the console's live views.
struct StreamChange {
  enum class Kind { Message, MessageLimit, Body };
  Kind What = Kind::Body;
};

class StreamLog {
 public:
  static constexpr std::size_t kMaxMessages = 1000;
  static constexpr std::size_t kPreviewBudget = 512 * 1024;  // preview bytes kept per connection

  // Takes the message, or, once either bound is reached, notes that and takes no more.
  // False when the message was not kept.
  bool addMessage(WebSocketMessage message);
  // The messages kept, from index `from` on.
  std::vector<WebSocketMessage> messages(std::size_t from = 0) const;
  bool messageLimitReached() const;

  // Event-stream body: appended as it flows, at most `limit` bytes kept.
  void appendBody(std::string_view bytes, std::size_t limit);
  // The body is final in the record's response now; the copy here goes.
  void endBody();
  // The body so far, and whether the stream is still flowing.
  std::pair<std::string, bool> bodySoFar() const;

  // One watcher, set once when the record is stored.
  void watch(std::function<void(const StreamChange&)> watcher);

 private:
  void notify(const StreamChange& change);

  mutable std::mutex mu_;
  std::vector<WebSocketMessage> messages_;
  std::size_t previewBytes_ = 0;
  bool limitReached_ = false;
  std::string body_;
  bool bodyFlowing_ = false;
  std::function<void(const StreamChange&)> watcher_;
};

// {"index", "direction" ("client" or "server": who sent it), "time", "type", "size", "compressed",
// "preview", "preview_encoding"}: a text message's preview as text ("utf-8"), any other's in
// base64 ("base64").
void writeWebSocketMessageJson(JsonWriter& w, const WebSocketMessage& message);

}  // namespace harrowbay::storage
