#pragma once
// One captured exchange. Created once, then shared (never copied) by the capture path,
// the store and every reader.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/stream_log.hpp"

namespace harrowbay {
class JsonWriter;
}

namespace harrowbay::storage {

// Header name -> values in received order; names iterate in ascending byte order.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

// How long each phase of the upstream exchange took, in milliseconds; -1 for a phase that did
// not happen (a kept connection has no DNS, connect or TLS phase). Connect is TCP alone.
struct PhaseTimings {
  double DNS = -1;
  double Connect = -1;
  double SSL = -1;
  double Send = 0;
  double Wait = 0;
  double Receive = 0;
};

// The bytes of one whole body, not only the part a record keeps: as they travelled (still
// content-encoded) and as decoded.
struct BodyBytes {
  std::uint64_t Wire = 0;
  std::uint64_t Decoded = 0;
};

// Everything the response phase fills. Published in one piece, so a reader on another
// thread sees either none or all of it.
struct ResponseFields {
  std::int64_t StatusCode = 0;
  std::string StatusText;
  std::optional<HeaderMap> ResponseHeaders;  // nullopt is written as null
  std::string ResponseBody;
  std::string ContentType;
  std::int64_t Duration = 0;            // whole milliseconds
  std::string ThumbnailData;            // JPEG bytes; never in JSON
  std::optional<PhaseTimings> Timings;  // none when no upstream exchange was measured
  BodyBytes ResponseBodyBytes;
  // A request body that streamed upstream as the client sent it, as kept while it passed; the
  // record's RequestBody is empty then. Read through RequestRecord::requestBody.
  std::optional<std::string> StreamedRequestBody;
};

class RequestRecord {
 public:
  // Request phase: written by the exchange's thread before the record reaches the store,
  // never changed afterwards.
  std::string ID;
  std::string Method;
  std::string URL;
  std::string Scheme;
  std::string Host;
  std::string Path;
  std::string Query;
  std::optional<HeaderMap> RequestHeaders;
  std::string RequestBody;
  // The body goes upstream as the client sends it (HTTP/2 without a declared length), so it is
  // kept as it passes and published with the response instead of in RequestBody.
  bool RequestBodyStreams = false;
  std::chrono::system_clock::time_point Timestamp;  // creation time
  int UtcOffsetSeconds = 0;                         // local zone offset at Timestamp
  std::chrono::steady_clock::time_point Started;    // creation time on a monotonic clock
  bool IsHTTPS = false;
  // The client's protocol: "HTTP/1.0", "HTTP/1.1" or "HTTP/2.0"; "" when nothing set it.
  std::string HTTPVersion;
  // WebSocket messages and an event stream's growing body, while the connection lasts.
  StreamLog Stream;

  // The request body streams upstream after the record is in the store, so its count grows
  // there; it is final by the time the response is published.
  BodyBytes requestBodyBytes() const { return {requestWireBytes_.load(), requestDecodedBytes_.load()}; }
  void countRequestBody(BodyBytes bytes) {
    requestWireBytes_.store(bytes.Wire);
    requestDecodedBytes_.store(bytes.Decoded);
  }

  // The request body as the record keeps it, streamed or not; `response` is this record's.
  const std::string& requestBody(const ResponseFields& response) const {
    return response.StreamedRequestBody ? *response.StreamedRequestBody : RequestBody;
  }

  // A streamed request body grows here while it passes, until the response takes it.
  void keepStreamedRequestBody(std::string_view piece) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!streamedBodyTaken_) streamedBody_.append(piece);
  }
  std::string streamedRequestBodySoFar() const {
    std::lock_guard<std::mutex> lock(mu_);
    return streamedBody_;
  }
  // What was kept; from now on nothing more is.
  std::string takeStreamedRequestBody() {
    std::lock_guard<std::mutex> lock(mu_);
    streamedBodyTaken_ = true;
    return std::exchange(streamedBody_, {});
  }

  // The response phase as last published; never null (all empty before the response).
  std::shared_ptr<const ResponseFields> response() const {
    std::lock_guard<std::mutex> lock(mu_);
    return response_;
  }
  void publishResponse(ResponseFields fields) {
    auto next = std::make_shared<const ResponseFields>(std::move(fields));
    std::lock_guard<std::mutex> lock(mu_);
    response_ = std::move(next);
  }

 private:
  std::atomic<std::uint64_t> requestWireBytes_{0};
  std::atomic<std::uint64_t> requestDecodedBytes_{0};
  mutable std::mutex mu_;
  std::string streamedBody_;
  bool streamedBodyTaken_ = false;
  std::shared_ptr<const ResponseFields> response_ = std::make_shared<const ResponseFields>();
};

using RecordPtr = std::shared_ptr<RequestRecord>;

// A fresh record: random version-4 UUID from the system's cryptographic source, the current
// local time; everything else empty. nullptr when that random source fails: a record cannot
// exist without an ID, and the exchange then goes unrecorded.
RecordPtr NewRequestRecord();

// "OK" for 200 ...; "Status %d" for codes outside the table.
std::string StatusText(std::int64_t code);

// The record's JSON object (the console's wire format), appended to `out`: "timings" (null until
// an upstream exchange was measured) and the body sizes, then "http_version" last.
void appendRecordJson(std::string& out, const RequestRecord& record);
// The same object as one value of a larger document (an array of records, say).
void writeRecordJson(JsonWriter& w, const RequestRecord& record);

// What a list of records needs: the record's object without headers and bodies, then
// "request_body_size" and "response_body_size", the byte lengths of the bodies as kept, then
// "timings", the whole bodies' sizes and "http_version" as in the full form.
// Lists of thousands of records stay small this way; a reader fetches the full form of
// the one record it opens.
void appendRecordSummaryJson(std::string& out, const RequestRecord& record);

}  // namespace harrowbay::storage
