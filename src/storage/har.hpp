#pragma once
// HAR 1.2 documents built from captured records, for download from the console.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/request_record.hpp"

namespace harrowbay::storage {

struct HARNameValue {
  std::string Name;
  std::string Value;
};

struct HARPostData {
  std::string MimeType;
  std::string Text;
};

struct HARContent {
  std::int64_t Size = 0;
  std::string MimeType;
  std::string Text;      // left out when empty
  std::string Encoding;  // left out when empty
};

struct HARRequest {
  std::string Method;
  std::string URL;
  std::string HTTPVersion;
  std::vector<HARNameValue> Headers;
  std::vector<HARNameValue> QueryString;
  std::optional<HARPostData> PostData;  // left out when absent
  std::int64_t HeadersSize = -1;
  std::int64_t BodySize = 0;
};

struct HARResponse {
  std::int64_t Status = 0;
  std::string StatusText;
  std::string HTTPVersion;
  std::vector<HARNameValue> Headers;
  HARContent Content;
  std::string RedirectURL;  // the Location header, or empty
  std::int64_t HeadersSize = -1;
  std::int64_t BodySize = 0;
};

// "cache" carries nothing we know; it is written as {}.
struct HAREmpty {};

// HAR requires send, wait and receive. A record without measured phases counts all of its time
// as waiting and leaves the others out; a measured one gives every phase, -1 where it did not
// happen, with SSL included in Connect as HAR counts it.
struct HARTimings {
  std::optional<double> Blocked;
  std::optional<double> DNS;
  std::optional<double> Connect;
  double Send = 0;
  double Wait = 0;
  double Receive = 0;
  std::optional<double> SSL;
};

struct HAREntry {
  std::string StartedDateTime;
  double Time = 0;
  HARRequest Request;
  HARResponse Response;
  HAREmpty Cache;
  HARTimings Timings;
};

struct HARCreator {
  std::string Name;
  std::string Version;
};

struct HARLogEntries {
  std::string Version;
  HARCreator Creator;
  std::vector<HAREntry> Entries;
};

struct HARLog {
  HARLogEntries Log;
};

// One entry from what the record holds now; sizes are those of the stored bodies.
HAREntry ToHAREntry(const RequestRecord& record);

// One entry per record, in the order given.
HARLog ToHAR(const std::vector<RecordPtr>& records);

// The document as JSON indented by two spaces, with the wire-format string escaping and a
// final line feed.
std::string HARToJSON(const HARLog& har);

// The same text as HARToJSON(ToHAR(records)), made one entry at a time and handed to `sink`
// in pieces of about `piece` bytes, so a full store is never copied whole. Stops at the first
// false from `sink` and returns false then.
bool StreamHAR(const std::vector<RecordPtr>& records, const std::function<bool(std::string_view)>& sink,
               std::size_t piece = 64 * 1024);

}  // namespace harrowbay::storage
