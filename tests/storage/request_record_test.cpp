#include "storage/request_record.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/json_writer.hpp"
#include "storage/local_offset.hpp"
#include "storage/timestamp.hpp"

namespace harrowbay::storage {
namespace {

std::string recordJson(const RequestRecord& r) {
  std::string out;
  appendRecordJson(out, r);
  return out;
}

TEST(NewRequestRecord, HasVersion4IDAndCurrentLocalTime) {
  const auto before = std::chrono::system_clock::now();
  RecordPtr r = NewRequestRecord();
  const auto after = std::chrono::system_clock::now();
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(
      std::regex_match(r->ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << r->ID;
  EXPECT_GE(r->Timestamp, before);
  EXPECT_LE(r->Timestamp, after);
  EXPECT_EQ(r->UtcOffsetSeconds, localUtcOffsetSeconds(r->Timestamp));
  EXPECT_EQ(r->response()->StatusCode, 0);
}

TEST(NewRequestRecord, IDsDifferWithinTheSameMillisecond) {
  std::set<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.insert(NewRequestRecord()->ID);
  EXPECT_EQ(ids.size(), 2000u);
}

TEST(StatusText, TableAndFallback) {
  const std::pair<std::int64_t, const char*> cases[] = {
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
      {206, "Status 206"},
      {418, "Status 418"},
      {0, "Status 0"},
      {-1, "Status -1"},
      {504, "Status 504"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(StatusText(code), text) << code;
}

TEST(RecordJson, FreshRecord) {
  RecordPtr r = NewRequestRecord();
  const std::string want =
      R"({"id":")" + r->ID +
      R"(","method":"","url":"","scheme":"","host":"","path":"","query":"",)"
      R"("request_headers":null,"request_body":"","status_code":0,"status_text":"",)"
      R"("response_headers":null,"response_body":"","content_type":"","duration_ms":0,)"
      R"("timestamp":")" +
      formatRFC3339Nano(r->Timestamp, r->UtcOffsetSeconds) +
      R"(","is_https":false,"timings":null,"request_body_wire_size":0,"request_body_decoded_size":0,)"
      R"("response_body_wire_size":0,"response_body_decoded_size":0,"http_version":""})";
  EXPECT_EQ(recordJson(*r), want);
}

RecordPtr filledRecord() {
  auto r = std::make_shared<RequestRecord>();
  r->ID = "0b9e2a4c-1f3d-4e5a-9b7c-2d4e6f8a0b1c";
  r->Method = "POST";
  r->URL = "https://example.test/a%20b?x=<1>&y=2";
  r->Scheme = "https";
  r->Host = "example.test";
  r->Path = "/a b";
  r->Query = "x=<1>&y=2";
  r->RequestHeaders = HeaderMap{{"X-Multi", {"one", "two"}}, {"Content-Type", {"text/plain"}}, {"Accept", {}}};
  r->RequestBody = "hi\n";
  r->countRequestBody({.Wire = 23, .Decoded = 3});
  r->Timestamp = std::chrono::sys_days(std::chrono::year(2024) / 5 / 5) + std::chrono::hours(23) +
                 std::chrono::minutes(8) + std::chrono::seconds(9) + std::chrono::milliseconds(120);
  r->UtcOffsetSeconds = 8 * 3600;
  r->IsHTTPS = true;
  r->HTTPVersion = "HTTP/2.0";
  ResponseFields resp;
  resp.StatusCode = 200;
  resp.StatusText = StatusText(200);
  resp.ResponseHeaders = HeaderMap{{"Content-Type", {"text/html"}}};
  resp.ResponseBody = "<b>\xff</b>";
  resp.ContentType = "text/html";
  resp.Duration = 153;
  resp.ResponseBodyBytes = {.Wire = 2'000'000, .Decoded = 5'000'000'000};
  r->publishResponse(std::move(resp));
  return r;
}

TEST(RecordJson, FilledRecord) {
  RecordPtr r = filledRecord();
  EXPECT_EQ(recordJson(*r),
            R"({"id":"0b9e2a4c-1f3d-4e5a-9b7c-2d4e6f8a0b1c","method":"POST",)"
            R"("url":"https://example.test/a%20b?x=\u003c1\u003e\u0026y=2","scheme":"https","host":"example.test",)"
            R"("path":"/a b","query":"x=\u003c1\u003e\u0026y=2",)"
            R"("request_headers":{"Accept":[],"Content-Type":["text/plain"],"X-Multi":["one","two"]},)"
            R"("request_body":"hi\n","status_code":200,"status_text":"OK",)"
            R"("response_headers":{"Content-Type":["text/html"]},)"
            R"("response_body":"\u003cb\u003e\ufffd\u003c/b\u003e","content_type":"text/html","duration_ms":153,)"
            R"("timestamp":"2024-05-06T07:08:09.12+08:00","is_https":true,"timings":null,)"
            R"("request_body_wire_size":23,"request_body_decoded_size":3,)"
            R"("response_body_wire_size":2000000,"response_body_decoded_size":5000000000,"http_version":"HTTP/2.0"})");
}

TEST(RecordJson, SummaryLeavesOutHeadersAndBodiesAndGivesTheirSizes) {
  RecordPtr r = filledRecord();
  std::string summary;
  appendRecordSummaryJson(summary, *r);
  EXPECT_EQ(
      summary,
      R"({"id":"0b9e2a4c-1f3d-4e5a-9b7c-2d4e6f8a0b1c","method":"POST",)"
      R"("url":"https://example.test/a%20b?x=\u003c1\u003e\u0026y=2","scheme":"https","host":"example.test",)"
      R"("path":"/a b","query":"x=\u003c1\u003e\u0026y=2","status_code":200,"status_text":"OK",)"
      R"("content_type":"text/html","duration_ms":153,"timestamp":"2024-05-06T07:08:09.12+08:00","is_https":true,)"
      R"("request_body_size":3,"response_body_size":8,"timings":null,"request_body_wire_size":23,)"
      R"("request_body_decoded_size":3,"response_body_wire_size":2000000,"response_body_decoded_size":5000000000,)"
      R"("http_version":"HTTP/2.0"})");
  std::string fresh;
  appendRecordSummaryJson(fresh, *NewRequestRecord());
  EXPECT_NE(fresh.find(R"("status_code":0,"status_text":"","content_type":"")"), std::string::npos);
  EXPECT_NE(fresh.find(R"("request_body_size":0,"response_body_size":0,"timings":null,"request_body_wire_size":0,)"),
            std::string::npos);
}

// A body that streamed upstream is the one its response carries: nothing before it, in either form.
TEST(RecordJson, AStreamedRequestBodyIsTheOnePublishedWithTheResponse) {
  RecordPtr r = filledRecord();
  r->RequestBody.clear();
  r->RequestBodyStreams = true;
  const auto forms = [&r] {
    std::string summary;
    appendRecordSummaryJson(summary, *r);
    return std::pair{recordJson(*r), summary};
  };
  ResponseFields resp = *r->response();
  r->publishResponse(ResponseFields{});
  auto [pending, pendingSummary] = forms();
  EXPECT_NE(pending.find(R"("request_body":"","status_code":0,)"), std::string::npos) << pending;
  EXPECT_NE(pendingSummary.find(R"("request_body_size":0,"response_body_size":0,)"), std::string::npos);

  resp.StreamedRequestBody = "streamed\n";
  r->publishResponse(std::move(resp));
  auto [answered, answeredSummary] = forms();
  EXPECT_NE(answered.find(R"("request_body":"streamed\n","status_code":200,)"), std::string::npos) << answered;
  EXPECT_NE(answeredSummary.find(R"("request_body_size":9,"response_body_size":8,)"), std::string::npos);
}

// Measured phases follow the sizes kept in both forms, with -1 for the phases a kept connection skips.
TEST(RecordJson, TimingsInBothForms) {
  struct Case {
    PhaseTimings timings;
    std::string json;
  };
  const Case cases[] = {
      {{1.5, 2.25, 30.125, 0.01, 120, 4},
       R"("timings":{"dns":1.5,"connect":2.25,"ssl":30.125,"send":0.01,"wait":120,"receive":4},)"},
      {{-1, -1, -1, 0, 7.5, 0.001},
       R"("timings":{"dns":-1,"connect":-1,"ssl":-1,"send":0,"wait":7.5,"receive":0.001},)"},
  };
  for (const Case& c : cases) {
    RecordPtr r = filledRecord();
    ResponseFields resp = *r->response();
    resp.Timings = c.timings;
    r->publishResponse(std::move(resp));
    std::string summary;
    appendRecordSummaryJson(summary, *r);
    EXPECT_NE(recordJson(*r).find(R"("is_https":true,)" + c.json), std::string::npos);
    EXPECT_NE(summary.find(R"("response_body_size":8,)" + c.json), std::string::npos) << summary;
  }
}

TEST(RecordJson, ThumbnailNeverWritten) {
  auto r = std::make_shared<RequestRecord>();
  ResponseFields resp;
  resp.StatusCode = 200;
  resp.ContentType = "image/png";
  resp.ThumbnailData = "JPEG-THUMBNAIL-BYTES";
  r->publishResponse(std::move(resp));
  const std::string json = recordJson(*r);
  EXPECT_NE(json.find(R"("response_body":"")"), std::string::npos);
  EXPECT_EQ(json.find("THUMBNAIL"), std::string::npos);
  EXPECT_EQ(json.find("thumbnail"), std::string::npos);
}

TEST(RecordJson, ArrayOfRecordsThroughOneWriter) {
  RecordPtr a = filledRecord();
  RecordPtr b = NewRequestRecord();
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  writeRecordJson(w, *a);
  writeRecordJson(w, *b);
  w.endArray();
  EXPECT_EQ(out, "[" + recordJson(*a) + "," + recordJson(*b) + "]");
}

}  // namespace
}  // namespace harrowbay::storage
