#pragma once
// Capture of one exchange into its record, without changing what client and server receive.
// Bodies stream through: the record keeps only what it can use of them.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "http/http.hpp"
#include "storage/request_record.hpp"

namespace harrowbay::http {
struct UpstreamResult;
}

namespace harrowbay::capture {

// The most of a body that a record keeps; a body of exactly this length is kept whole.
inline constexpr std::size_t kBodyLimit = 1'048'576;
// The most of an image body kept for its thumbnail; a larger image is kept as cut text.
inline constexpr std::size_t kImageBodyCap = 32 * 1024 * 1024;
inline constexpr std::string_view kRequestCutMarker = "\n... [已截断]";
inline constexpr std::string_view kResponseCutMarker = "\n... [truncated]";

// A new record with the request-phase fields filled. Reads at most kBodyLimit + 1 bytes of
// the body and puts a reader in req.body that yields those bytes and then the rest of the
// original body, so upstream still receives every byte. A failed read leaves RequestBody empty.
// A body that streams (HTTP/2 without a declared length) is not read ahead: the reader keeps
// the same prefix as it passes, and the response publishes it (RequestRecord::requestBody).
// nullptr, with the body untouched, when no record can be made.
storage::RecordPtr captureRequest(http::Request& req);

// Fills ThumbnailData (ResponseBody then empty) for an image, else ResponseBody cut to
// kBodyLimit plus kResponseCutMarker.
void storeBody(storage::ResponseFields& fields, std::string_view decodedBody);

// The response phase of one record, fed as the body streams to the client. Faults inside are
// caught: "[captureResponse] 异常恢复: <what>" goes to standard output, the fields filled so far
// are published (Duration stays 0), and later calls do nothing.
class ResponseCapture {
 public:
  // Fills StatusCode, StatusText, ResponseHeaders and ContentType. A 101 has no body to keep.
  // An event stream's head is published at once and its body grows in the record's stream log.
  // With a null record every call does nothing.
  ResponseCapture(storage::RecordPtr record, int status, const http::Headers& headers);
  ~ResponseCapture();
  ResponseCapture(const ResponseCapture&) = delete;
  ResponseCapture& operator=(const ResponseCapture&) = delete;

  // The next chunk of the body exactly as it goes to the client (still encoded).
  void feed(std::string_view chunk);
  // Trailer fields after the body, listed with the head's fields after theirs.
  void addTrailers(const http::Headers& trailers);
  // Decodes and stores what was kept, sets Duration (and Timings, when the upstream exchange
  // was measured) and publishes the fields, once.
  // bodyReadOk false (the body broke off): no body and no thumbnail are recorded.
  // upstream: the exchange that brought the body, when one of ours did: its phases become the
  // record's Timings, and its count of the body as received (before a decoding of ours) the wire size.
  void finish(bool bodyReadOk, const http::UpstreamResult* upstream = nullptr);

 private:
  struct Body;
  template <typename Step>
  void guarded(Step&& step) noexcept;
  void recover(std::string_view what) noexcept;
  // last: the final publication, after which the record keeps no more of the body.
  void attachStreamedRequestBody(bool last);

  storage::RecordPtr record_;
  storage::ResponseFields fields_;
  std::unique_ptr<Body> body_;  // null for a 101
  bool done_ = false;
  bool liveBody_ = false;         // an event stream: its body shows in the record's stream log
  std::size_t liveBodySent_ = 0;  // bytes of it the log has
};

// The one-shot form for a caller that has the whole body.
void captureResponse(const storage::RecordPtr& record, int status, const http::Headers& headers, std::string_view body);

}  // namespace harrowbay::capture
