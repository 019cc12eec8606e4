#include "web/api.hpp"

#include <algorithm>

#include "storage/har.hpp"
#include "web/console_host.hpp"
#include "web/record_streams.hpp"
#include "web/replies.hpp"
#include "web/write_json.hpp"

namespace harrowbay::web {

std::shared_ptr<API> NewAPI(std::shared_ptr<storage::RequestStore> store) {
  return std::make_shared<API>(std::move(store));
}

void API::RegisterRoutes(Router& mux) {
  auto self = shared_from_this();
  auto route = [&](std::string_view pattern, void (API::*handler)(http::ResponseWriter&, http::Request&)) {
    mux.handle(pattern, [self, handler](http::ResponseWriter& w, http::Request& req) { (*self.*handler)(w, req); });
  };
  route("/api/requests", &API::handleRequests);
  route("/api/requests/", &API::handleRequestByID);
  route("GET /api/requests/{id}/thumbnail", &API::handleThumbnail);
  route("GET /api/requests/{id}/raw", &API::handleRawBody);
  route("GET /api/requests/{id}/kept/{side}", &API::handleKeptBody);
  route("GET /api/requests/{id}/messages", &API::handleMessages);
  route("GET /api/requests/{id}/live-body", &API::handleLiveBody);
  route("/api/config", &API::handleGetConfig);
  route("/api/resend", &API::handleResend);
  route("/api/export/har", &API::handleExportHAR);
  route("/events", &API::handleSSE);
  route("/api/summaries", &API::handleSummaries);
  route("/events/summaries", &API::handleSummaryEvents);
  route("/api/search", &API::handleSearch);
}

void API::handleRequests(http::ResponseWriter& w, http::Request& req) {
  if (req.method == "GET") {
    listRequests(w);
  } else if (req.method == "DELETE") {
    if (!fromConsoleOrigin(req)) {
      httpError(w, "Cross-origin clear refused", 403);
      return;
    }
    clearRequests(w);
  } else {
    httpError(w, "Method not allowed", 405);
  }
}

void API::listRequests(http::ResponseWriter& w) { writeAnsweredRecords(w, store->GetAll(), storage::appendRecordJson); }

void API::clearRequests(http::ResponseWriter& w) {
  store->Clear();
  writeJSON(w, 200, jsonValue([](JsonWriter& json) {
              json.beginObject();
              json.key("status");
              json.string("cleared");
              json.endObject();
            }));
}

void API::handleRequestByID(http::ResponseWriter& w, http::Request& req) {
  if (req.method != "GET") {
    httpError(w, "Method not allowed", 405);
    return;
  }
  constexpr std::string_view prefix = "/api/requests/";
  std::string_view id = req.url.path;
  id.remove_prefix(std::min(prefix.size(), id.size()));
  auto record = findRecord(w, id);
  if (!record) return;
  writeJSON(w, 200, jsonValue([&](JsonWriter& json) { storage::writeRecordJson(json, *record); }));
}

storage::RecordPtr API::findRecord(http::ResponseWriter& w, std::string_view id) {
  if (id.empty()) {
    httpError(w, "Missing request ID", 400);
    return nullptr;
  }
  auto record = store->GetByID(id);
  if (!record) httpError(w, "Request not found", 404);
  return record;
}

void API::handleGetConfig(http::ResponseWriter& w, http::Request& req) {
  if (req.method != "GET") {
    httpError(w, "Method not allowed", 405);
    return;
  }
  writeJSON(w, 200, jsonValue([&](JsonWriter& json) {
              json.beginObject();
              json.key("max_requests");
              json.integer(store->MaxSize());
              json.endObject();
            }));
}

void API::handleExportHAR(http::ResponseWriter& w, http::Request&) {
  w.header().set("Content-Type", "application/json");
  w.header().set("Content-Disposition", "attachment; filename=capture.har");
  w.writeHeader(200);
  storage::StreamHAR(store->GetAll(), [&](std::string_view piece) { return w.write(piece); });
}

}  // namespace harrowbay::web
