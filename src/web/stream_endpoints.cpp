// What a record holds of a live stream: its WebSocket messages, and an event stream's body
// while it still flows.
#include "web/api.hpp"
#include "web/write_json.hpp"

namespace harrowbay::web {

void API::handleMessages(http::ResponseWriter& w, http::Request& req) {
  auto record = findRecord(w, req.pathValue("id"));
  if (!record) return;
  const auto messages = record->Stream.messages();
  const bool limitReached = record->Stream.messageLimitReached();
  writeJSON(w, 200, jsonValue([&](JsonWriter& json) {
              json.beginObject();
              json.key("messages");
              json.beginArray();
              for (const auto& message : messages) storage::writeWebSocketMessageJson(json, message);
              json.endArray();
              json.key("limit_reached");
              json.boolean(limitReached);
              json.endObject();
            }));
}

void API::handleLiveBody(http::ResponseWriter& w, http::Request& req) {
  auto record = findRecord(w, req.pathValue("id"));
  if (!record) return;
  auto soFar = record->Stream.bodySoFar();
  const bool streaming = soFar.second;
  const std::string body = streaming ? std::move(soFar.first) : record->response()->ResponseBody;
  writeJSON(w, 200, jsonValue([&](JsonWriter& json) {
              json.beginObject();
              json.key("streaming");
              json.boolean(streaming);
              json.key("body");
              json.string(body);
              json.endObject();
            }));
}

}  // namespace harrowbay::web
