#include "storage/stream_log.hpp"

#include <openssl/evp.h>

#include <utility>

#include "base/json_writer.hpp"
#include "storage/local_offset.hpp"
#include "storage/timestamp.hpp"

namespace harrowbay::storage {

bool StreamLog::addMessage(WebSocketMessage message) {
  StreamChange change;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (limitReached_) return false;
    if (messages_.size() >= kMaxMessages || previewBytes_ + message.Preview.size() > kPreviewBudget) {
      limitReached_ = true;
      change.What = StreamChange::Kind::MessageLimit;
    } else {
      message.Index = static_cast<std::int64_t>(messages_.size());
      previewBytes_ += message.Preview.size();
      change.What = StreamChange::Kind::Message;
      messages_.push_back(std::move(message));
    }
  }
  notify(change);
  return change.What == StreamChange::Kind::Message;
}

std::vector<WebSocketMessage> StreamLog::messages(std::size_t from) const {
  std::lock_guard<std::mutex> lock(mu_);
  if (from >= messages_.size()) return {};
  return {messages_.begin() + static_cast<std::ptrdiff_t>(from), messages_.end()};
}

bool StreamLog::messageLimitReached() const {
  std::lock_guard<std::mutex> lock(mu_);
  return limitReached_;
}

void StreamLog::appendBody(std::string_view bytes, std::size_t limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    bodyFlowing_ = true;
    if (body_.size() < limit) body_.append(bytes.substr(0, limit - body_.size()));
  }
  notify({StreamChange::Kind::Body});
}

void StreamLog::endBody() {
  std::string dropped;  // freed outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  bodyFlowing_ = false;
  dropped.swap(body_);
}

std::pair<std::string, bool> StreamLog::bodySoFar() const {
  std::lock_guard<std::mutex> lock(mu_);
  return {body_, bodyFlowing_};
}

void StreamLog::watch(std::function<void(const StreamChange&)> watcher) {
  std::lock_guard<std::mutex> lock(mu_);
  watcher_ = std::move(watcher);
}

void StreamLog::notify(const StreamChange& change) {
  std::function<void(const StreamChange&)> watcher;
  {
    std::lock_guard<std::mutex> lock(mu_);
    watcher = watcher_;
  }
  if (watcher) watcher(change);
}

namespace {

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

void writeWebSocketMessageJson(JsonWriter& w, const WebSocketMessage& message) {
  const bool text = message.Type == "text";
  w.beginObject();
  w.key("index");
  w.integer(message.Index);
  w.key("direction");
  w.string(message.Direction == MessageDirection::ClientToServer ? "client" : "server");
  w.key("time");
  w.string(formatRFC3339Nano(message.Time, localUtcOffsetSeconds(message.Time)));
  w.key("type");
  w.string(message.Type);
  w.key("size");
  w.integer(static_cast<std::int64_t>(message.Size));
  w.key("compressed");
  w.boolean(message.Compressed);
  w.key("preview");
  w.string(text ? message.Preview : base64(message.Preview));
  w.key("preview_encoding");
  w.string(text ? "utf-8" : "base64");
  w.endObject();
}

}  // namespace harrowbay::storage
