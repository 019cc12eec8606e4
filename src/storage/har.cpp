#include "storage/har.hpp"

#include <algorithm>
#include <cmath>

#include "base/json_writer.hpp"
#include "storage/timestamp.hpp"

namespace harrowbay::storage {

namespace {

// Records from before the protocol was kept were all HTTP/1.1.
constexpr std::string_view kHTTPVersion = "HTTP/1.1";
constexpr const char* kHARVersion = "1.2";
const HARCreator kCreator{"Harrowbay", "1.0"};

// One pair per value; the values of a name stay together and in order.
std::vector<HARNameValue> headerPairs(const std::optional<HeaderMap>& headers) {
  std::vector<HARNameValue> out;
  if (!headers) return out;
  for (const auto& [name, values] : *headers) {
    for (const auto& value : values) out.push_back({name, value});
  }
  return out;
}

bool methodHasBody(const std::string& method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

std::string firstValue(const std::optional<HeaderMap>& headers, const std::string& name) {
  if (!headers) return {};
  auto it = headers->find(name);
  if (it == headers->end() || it->second.empty()) return {};
  return it->second.front();
}

void writePairs(JsonWriter& w, const std::vector<HARNameValue>& pairs) {
  w.beginArray();
  for (const auto& p : pairs) {
    w.beginObject();
    w.key("name");
    w.string(p.Name);
    w.key("value");
    w.string(p.Value);
    w.endObject();
  }
  w.endArray();
}

void writeEmpty(JsonWriter& w) {
  w.beginObject();
  w.endObject();
}

// HAR requires the list; the record keeps cookies only inside the headers.
void writeNoCookies(JsonWriter& w) {
  w.key("cookies");
  w.beginArray();
  w.endArray();
}

void writeOptional(JsonWriter& w, std::string_view key, const std::optional<double>& value) {
  if (!value) return;
  w.key(key);
  w.number(*value);
}

void writeTimings(JsonWriter& w, const HARTimings& t) {
  w.beginObject();
  writeOptional(w, "blocked", t.Blocked);
  writeOptional(w, "dns", t.DNS);
  writeOptional(w, "connect", t.Connect);
  w.key("send");
  w.number(t.Send);
  w.key("wait");
  w.number(t.Wait);
  w.key("receive");
  w.number(t.Receive);
  writeOptional(w, "ssl", t.SSL);
  w.endObject();
}

void writeRequest(JsonWriter& w, const HARRequest& r) {
  w.beginObject();
  w.key("method");
  w.string(r.Method);
  w.key("url");
  w.string(r.URL);
  w.key("httpVersion");
  w.string(r.HTTPVersion);
  writeNoCookies(w);
  w.key("headers");
  writePairs(w, r.Headers);
  w.key("queryString");
  writePairs(w, r.QueryString);
  if (r.PostData) {
    w.key("postData");
    w.beginObject();
    w.key("mimeType");
    w.string(r.PostData->MimeType);
    w.key("text");
    w.string(r.PostData->Text);
    w.endObject();
  }
  w.key("headersSize");
  w.integer(r.HeadersSize);
  w.key("bodySize");
  w.integer(r.BodySize);
  w.endObject();
}

void writeContent(JsonWriter& w, const HARContent& c) {
  w.beginObject();
  w.key("size");
  w.integer(c.Size);
  w.key("mimeType");
  w.string(c.MimeType);
  if (!c.Text.empty()) {
    w.key("text");
    w.string(c.Text);
  }
  if (!c.Encoding.empty()) {
    w.key("encoding");
    w.string(c.Encoding);
  }
  w.endObject();
}

void writeResponse(JsonWriter& w, const HARResponse& r) {
  w.beginObject();
  w.key("status");
  w.integer(r.Status);
  w.key("statusText");
  w.string(r.StatusText);
  w.key("httpVersion");
  w.string(r.HTTPVersion);
  writeNoCookies(w);
  w.key("headers");
  writePairs(w, r.Headers);
  w.key("content");
  writeContent(w, r.Content);
  w.key("redirectURL");
  w.string(r.RedirectURL);
  w.key("headersSize");
  w.integer(r.HeadersSize);
  w.key("bodySize");
  w.integer(r.BodySize);
  w.endObject();
}

void writeEntry(JsonWriter& w, const HAREntry& e) {
  w.beginObject();
  w.key("startedDateTime");
  w.string(e.StartedDateTime);
  w.key("time");
  w.number(e.Time);
  w.key("request");
  writeRequest(w, e.Request);
  w.key("response");
  writeResponse(w, e.Response);
  w.key("cache");
  writeEmpty(w);
  w.key("timings");
  writeTimings(w, e.Timings);
  w.endObject();
}

// Sums of phases come out as their figures add up, not with a binary fraction's tail.
double toMicroseconds(double ms) { return std::round(ms * 1000) / 1000; }

// HAR's view of the measured phases: connect includes TLS, and what the phases leave of the
// record's duration (the proxy's own share) counts as blocked; -1 when they leave nothing.
HARTimings harTimingsOf(const PhaseTimings& p, double duration) {
  HARTimings t;
  t.DNS = p.DNS;
  t.Connect = p.Connect < 0 ? p.Connect : toMicroseconds(p.Connect + std::max(p.SSL, 0.0));
  t.Send = p.Send;
  t.Wait = p.Wait;
  t.Receive = p.Receive;
  t.SSL = p.SSL;
  double phases = std::max(t.DNS.value_or(0), 0.0) + std::max(t.Connect.value_or(0), 0.0) + t.Send + t.Wait + t.Receive;
  double rest = toMicroseconds(duration - phases);
  t.Blocked = rest > 0 ? rest : -1;
  return t;
}

}  // namespace

HAREntry ToHAREntry(const RequestRecord& record) {
  const std::shared_ptr<const ResponseFields> resp = record.response();
  HAREntry e;
  e.StartedDateTime = formatHARDateTime(record.Timestamp, record.UtcOffsetSeconds);
  e.Time = static_cast<double>(resp->Duration);
  if (resp->Timings) {
    e.Timings = harTimingsOf(*resp->Timings, e.Time);
  } else {
    e.Timings.Wait = e.Time;
  }

  HARRequest& req = e.Request;
  req.Method = record.Method;
  req.URL = record.URL;
  req.HTTPVersion = record.HTTPVersion.empty() ? std::string(kHTTPVersion) : record.HTTPVersion;
  req.Headers = headerPairs(record.RequestHeaders);
  if (!record.Query.empty()) req.QueryString.push_back({"query", record.Query});
  const std::string& requestBody = record.requestBody(*resp);
  if (!requestBody.empty() && methodHasBody(record.Method)) {
    req.PostData = HARPostData{firstValue(record.RequestHeaders, "Content-Type"), requestBody};
  }
  req.BodySize = static_cast<std::int64_t>(record.requestBodyBytes().Wire);

  HARResponse& res = e.Response;
  res.Status = resp->StatusCode;
  res.StatusText = resp->StatusText;
  res.HTTPVersion = req.HTTPVersion;
  res.Headers = headerPairs(resp->ResponseHeaders);
  res.Content.Size = static_cast<std::int64_t>(resp->ResponseBodyBytes.Decoded);
  if (resp->ContentType.empty()) {
    res.Content.MimeType = "application/octet-stream";
  } else {
    res.Content.MimeType = resp->ContentType;
    res.Content.Text = resp->ResponseBody;
  }
  res.RedirectURL = firstValue(resp->ResponseHeaders, "Location");
  res.BodySize = static_cast<std::int64_t>(resp->ResponseBodyBytes.Wire);
  return e;
}

HARLog ToHAR(const std::vector<RecordPtr>& records) {
  HARLog har;
  har.Log.Version = kHARVersion;
  har.Log.Creator = kCreator;
  har.Log.Entries.reserve(records.size());
  for (const auto& r : records) har.Log.Entries.push_back(ToHAREntry(*r));
  return har;
}

namespace {

// The document around its entries, which `writeEntries` puts in.
template <typename WriteEntries>
void writeDocument(std::string& out, std::string_view version, const HARCreator& creator, WriteEntries&& writeEntries) {
  JsonWriter w(out, 2);
  w.beginObject();
  w.key("log");
  w.beginObject();
  w.key("version");
  w.string(version);
  w.key("creator");
  w.beginObject();
  w.key("name");
  w.string(creator.Name);
  w.key("version");
  w.string(creator.Version);
  w.endObject();
  w.key("entries");
  w.beginArray();
  writeEntries(w);
  w.endArray();
  w.endObject();
  w.endObject();
  out.push_back('\n');
}

}  // namespace

std::string HARToJSON(const HARLog& har) {
  std::string out;
  writeDocument(out, har.Log.Version, har.Log.Creator, [&](JsonWriter& w) {
    for (const auto& e : har.Log.Entries) writeEntry(w, e);
  });
  return out;
}

bool StreamHAR(const std::vector<RecordPtr>& records, const std::function<bool(std::string_view)>& sink,
               std::size_t piece) {
  std::string out;
  bool ok = true;
  // The writer only appends, so the text can be handed on and cleared between entries.
  writeDocument(out, kHARVersion, kCreator, [&](JsonWriter& w) {
    for (const auto& r : records) {
      writeEntry(w, ToHAREntry(*r));
      if (out.size() >= piece) {
        ok = sink(out);
        out.clear();
        if (!ok) return;
      }
    }
  });
  return ok && sink(out);
}

}  // namespace harrowbay::storage
