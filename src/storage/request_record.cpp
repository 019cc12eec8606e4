#include "storage/request_record.hpp"

#include <openssl/rand.h>

#include <array>
#include <string_view>
#include <utility>

#include "base/json_writer.hpp"
#include "storage/local_offset.hpp"
#include "storage/timestamp.hpp"

namespace harrowbay::storage {

namespace {

constexpr std::pair<std::int64_t, std::string_view> statusTextMap[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {200, "OK"},
    {201, "Created"},
    {204, "No Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {304, "Not Modified"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {408, "Request Timeout"},
    {500, "Internal Server Error"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
};

// Canonical version-4 UUID text, or "" when the system's random source fails.
std::string newUUIDv4() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  constexpr char hex[] = "0123456789abcdef";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id.push_back(hex[b[i] >> 4]);
    id.push_back(hex[b[i] & 0x0F]);
  }
  return id;
}

void writeHeaderMap(JsonWriter& w, const std::optional<HeaderMap>& headers) {
  if (!headers) {
    w.null();
    return;
  }
  w.beginObject();
  for (const auto& [name, values] : *headers) {
    w.key(name);
    w.beginArray();
    for (const auto& v : values) w.string(v);
    w.endArray();
  }
  w.endObject();
}

void writeTimings(JsonWriter& w, const std::optional<PhaseTimings>& timings) {
  if (!timings) {
    w.null();
    return;
  }
  w.beginObject();
  w.key("dns");
  w.number(timings->DNS);
  w.key("connect");
  w.number(timings->Connect);
  w.key("ssl");
  w.number(timings->SSL);
  w.key("send");
  w.number(timings->Send);
  w.key("wait");
  w.number(timings->Wait);
  w.key("receive");
  w.number(timings->Receive);
  w.endObject();
}

}  // namespace

RecordPtr NewRequestRecord() {
  std::string id = newUUIDv4();
  if (id.empty()) return nullptr;
  auto record = std::make_shared<RequestRecord>();
  record->ID = std::move(id);
  record->Started = std::chrono::steady_clock::now();
  record->Timestamp = std::chrono::system_clock::now();
  record->UtcOffsetSeconds = localUtcOffsetSeconds(record->Timestamp);
  return record;
}

std::string StatusText(std::int64_t code) {
  for (const auto& [c, text] : statusTextMap) {
    if (c == code) return std::string(text);
  }
  return "Status " + std::to_string(code);
}

namespace {

enum class Form { full, summary };

void writeRecordObject(JsonWriter& w, const RequestRecord& r, Form form) {
  const std::shared_ptr<const ResponseFields> resp = r.response();
  const bool full = form == Form::full;
  w.beginObject();
  w.key("id");
  w.string(r.ID);
  w.key("method");
  w.string(r.Method);
  w.key("url");
  w.string(r.URL);
  w.key("scheme");
  w.string(r.Scheme);
  w.key("host");
  w.string(r.Host);
  w.key("path");
  w.string(r.Path);
  w.key("query");
  w.string(r.Query);
  if (full) {
    w.key("request_headers");
    writeHeaderMap(w, r.RequestHeaders);
    w.key("request_body");
    w.string(r.requestBody(*resp));
  }
  w.key("status_code");
  w.integer(resp->StatusCode);
  w.key("status_text");
  w.string(resp->StatusText);
  if (full) {
    w.key("response_headers");
    writeHeaderMap(w, resp->ResponseHeaders);
    w.key("response_body");
    w.string(resp->ResponseBody);
  }
  w.key("content_type");
  w.string(resp->ContentType);
  w.key("duration_ms");
  w.integer(resp->Duration);
  w.key("timestamp");
  w.string(formatRFC3339Nano(r.Timestamp, r.UtcOffsetSeconds));
  w.key("is_https");
  w.boolean(r.IsHTTPS);
  if (!full) {
    w.key("request_body_size");
    w.integer(static_cast<std::int64_t>(r.requestBody(*resp).size()));
    w.key("response_body_size");
    w.integer(static_cast<std::int64_t>(resp->ResponseBody.size()));
  }
  w.key("timings");
  writeTimings(w, resp->Timings);
  const BodyBytes request = r.requestBodyBytes();
  w.key("request_body_wire_size");
  w.integer(static_cast<std::int64_t>(request.Wire));
  w.key("request_body_decoded_size");
  w.integer(static_cast<std::int64_t>(request.Decoded));
  w.key("response_body_wire_size");
  w.integer(static_cast<std::int64_t>(resp->ResponseBodyBytes.Wire));
  w.key("response_body_decoded_size");
  w.integer(static_cast<std::int64_t>(resp->ResponseBodyBytes.Decoded));
  w.key("http_version");
  w.string(r.HTTPVersion);
  w.endObject();
}

}  // namespace

void writeRecordJson(JsonWriter& w, const RequestRecord& r) { writeRecordObject(w, r, Form::full); }

void appendRecordJson(std::string& out, const RequestRecord& record) {
  JsonWriter w(out);
  writeRecordJson(w, record);
}

void appendRecordSummaryJson(std::string& out, const RequestRecord& record) {
  JsonWriter w(out);
  writeRecordObject(w, record, Form::summary);
}

}  // namespace harrowbay::storage
