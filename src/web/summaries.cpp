// The list and the event stream in summary form (no headers, no bodies), for pages that list
// many records and fetch the full form of the one they open.
#include "web/api.hpp"
#include "web/record_streams.hpp"
#include "web/replies.hpp"

namespace harrowbay::web {

void API::handleSummaries(http::ResponseWriter& w, http::Request& req) {
  if (req.method != "GET") {
    httpError(w, "Method not allowed", 405);
    return;
  }
  writeAnsweredRecords(w, store->GetAll(), storage::appendRecordSummaryJson);
}

void API::handleSummaryEvents(http::ResponseWriter& w, http::Request&) {
  streamRecordEvents(w, *store, clientCheckInterval, storage::appendRecordSummaryJson);
}

}  // namespace harrowbay::web
