#pragma once
// The two ways the console sends many records: a JSON array of the answered ones, and a
// server-sent event per announced response. Each takes the form a record is written in.
#include <chrono>
#include <string>
#include <vector>

#include "http/http.hpp"
#include "storage/request_store.hpp"

namespace harrowbay::web {

using RecordEncoder = void (*)(std::string& out, const storage::RequestRecord& record);

// 200 with the records whose response has been captured, oldest first, as a JSON array.
void writeAnsweredRecords(http::ResponseWriter& w, const std::vector<storage::RecordPtr>& records,
                          RecordEncoder encode);

// The event stream: the connected event, then one data event per response the store announces
// and the live-stream events of StreamUpdates (body-progress, websocket-messages),
// until the client goes. `checkInterval`: how often a waiting stream looks whether it has gone.
void streamRecordEvents(http::ResponseWriter& w, storage::RequestStore& store, std::chrono::milliseconds checkInterval,
                        RecordEncoder encode);

}  // namespace harrowbay::web
