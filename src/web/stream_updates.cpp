#include "web/stream_updates.hpp"

#include <algorithm>

#include "base/json_writer.hpp"

namespace harrowbay::web {

void StreamUpdates::note(const RecordEvent& event) {
  if (!event.change) return;
  Pending& pending = pending_[event.record->ID];
  if (!pending.record) {
    pending.record = event.record;
    pending.due = std::chrono::steady_clock::now() + kGatherTime;
  }
  if (event.change->What == storage::StreamChange::Kind::Body) {
    pending.body = true;
  } else {
    pending.messages = true;
  }
}

std::chrono::milliseconds StreamUpdates::wait(std::chrono::milliseconds longest) const {
  const auto now = std::chrono::steady_clock::now();
  for (const auto& [id, pending] : pending_) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.due - now);
    longest = std::clamp(left, std::chrono::milliseconds(0), longest);
  }
  return longest;
}

std::string StreamUpdates::takeDue(RecordEncoder encode) {
  const auto now = std::chrono::steady_clock::now();
  std::string events;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    const Pending& pending = it->second;
    if (pending.body) events += bodyEvent(*pending.record, encode);
    if (pending.messages) events += messagesEvent(*pending.record);
    it = pending_.erase(it);
  }
  return events;
}

std::string StreamUpdates::bodyEvent(const storage::RequestRecord& record, RecordEncoder encode) const {
  const auto [body, streaming] = record.Stream.bodySoFar();
  std::string event = "event: body-progress\ndata: {\"id\":";
  appendJsonString(event, record.ID);
  event += ",\"streaming\":";
  event += streaming ? "true" : "false";
  event += ",\"body_size\":" + std::to_string(streaming ? body.size() : record.response()->ResponseBody.size());
  event += ",\"record\":";
  encode(event, record);
  event += "}\n\n";
  return event;
}

std::string StreamUpdates::messagesEvent(const storage::RequestRecord& record) {
  if (messagesSent_.size() >= kRecordsRemembered && !messagesSent_.contains(record.ID)) messagesSent_.clear();
  std::size_t& sent = messagesSent_[record.ID];
  const auto messages = record.Stream.messages(sent);
  const bool limitReached = record.Stream.messageLimitReached();
  sent += messages.size();
  std::string event = "event: websocket-messages\ndata: ";
  JsonWriter w(event);
  w.beginObject();
  w.key("id");
  w.string(record.ID);
  w.key("messages");
  w.beginArray();
  for (const auto& message : messages) storage::writeWebSocketMessageJson(w, message);
  w.endArray();
  w.key("limit_reached");
  w.boolean(limitReached);
  w.endObject();
  event += "\n\n";
  return event;
}

}  // namespace harrowbay::web
