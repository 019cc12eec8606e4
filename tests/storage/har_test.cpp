#include "storage/har.hpp"

#include <gtest/gtest.h>

namespace harrowbay::storage {
namespace {

using namespace std::chrono;

// 2024-05-06 07:08:09.1239 at +08:00.
RecordPtr recordAt0708() {
  auto r = std::make_shared<RequestRecord>();
  r->ID = "id";
  r->Timestamp = sys_days(2024y / 5 / 5) + 23h + 8min + 9s + 123900us;
  r->UtcOffsetSeconds = 8 * 3600;
  return r;
}

void respond(RequestRecord& r, std::string contentType, std::string body, std::optional<HeaderMap> headers = {}) {
  ResponseFields f;
  f.StatusCode = 200;
  f.StatusText = "OK";
  f.ContentType = std::move(contentType);
  f.ResponseBodyBytes = {.Wire = body.size(), .Decoded = body.size()};
  f.ResponseBody = std::move(body);
  f.ResponseHeaders = std::move(headers);
  f.Duration = 153;
  r.publishResponse(std::move(f));
}

TEST(HAR, EmptyCaptureStillNamesVersionAndCreator) {
  EXPECT_EQ(HARToJSON(ToHAR({})), R"({
  "log": {
    "version": "1.2",
    "creator": {
      "name": "Harrowbay",
      "version": "1.0"
    },
    "entries": []
  }
}
)");
}

TEST(HAR, FullDocument) {
  RecordPtr r = recordAt0708();
  r->Method = "POST";
  r->URL = "http://example.test/p?a=1&b=2";
  r->Query = "a=1&b=2";
  r->RequestHeaders = HeaderMap{{"Content-Type", {"application/json"}}, {"X-Two", {"1", "2"}}};
  r->RequestBody = R"({"k":"<v>"})";
  r->countRequestBody({.Wire = 11, .Decoded = 11});
  respond(*r, "text/html", "<p>", HeaderMap{{"Content-Type", {"text/html"}}});

  EXPECT_EQ(HARToJSON(ToHAR({r})), R"({
  "log": {
    "version": "1.2",
    "creator": {
      "name": "Harrowbay",
      "version": "1.0"
    },
    "entries": [
      {
        "startedDateTime": "2024-05-06T07:08:09.123+08:00",
        "time": 153,
        "request": {
          "method": "POST",
          "url": "http://example.test/p?a=1\u0026b=2",
          "httpVersion": "HTTP/1.1",
          "cookies": [],
          "headers": [
            {
              "name": "Content-Type",
              "value": "application/json"
            },
            {
              "name": "X-Two",
              "value": "1"
            },
            {
              "name": "X-Two",
              "value": "2"
            }
          ],
          "queryString": [
            {
              "name": "query",
              "value": "a=1\u0026b=2"
            }
          ],
          "postData": {
            "mimeType": "application/json",
            "text": "{\"k\":\"\u003cv\u003e\"}"
          },
          "headersSize": -1,
          "bodySize": 11
        },
        "response": {
          "status": 200,
          "statusText": "OK",
          "httpVersion": "HTTP/1.1",
          "cookies": [],
          "headers": [
            {
              "name": "Content-Type",
              "value": "text/html"
            }
          ],
          "content": {
            "size": 3,
            "mimeType": "text/html",
            "text": "\u003cp\u003e"
          },
          "redirectURL": "",
          "headersSize": -1,
          "bodySize": 3
        },
        "cache": {},
        "timings": {
          "send": 0,
          "wait": 153,
          "receive": 0
        }
      }
    ]
  }
}
)");
}

TEST(HAR, PendingRecordHasEmptyResponse) {
  RecordPtr r = recordAt0708();
  r->Method = "GET";
  const HAREntry e = ToHAREntry(*r);
  EXPECT_EQ(e.Time, 0);
  EXPECT_EQ(e.Response.Status, 0);
  EXPECT_EQ(e.Response.StatusText, "");
  EXPECT_TRUE(e.Response.Headers.empty());
  EXPECT_EQ(e.Response.Content.Size, 0);
  EXPECT_EQ(e.Response.Content.MimeType, "application/octet-stream");
  EXPECT_TRUE(e.Request.Headers.empty());
  EXPECT_TRUE(e.Request.QueryString.empty());
  EXPECT_EQ(e.Request.HeadersSize, -1);
}

// Measured phases appear in HAR's terms: TLS inside connect, the record's duration still the
// time, with what the phases leave of it as blocked; -1 phases (a kept connection's) count for nothing.
TEST(HAR, MeasuredTimings) {
  struct Case {
    PhaseTimings phases;
    std::int64_t duration;
    std::string timings;
  };
  const Case cases[] = {
      {{1.1, 2.2, 30.3, 0.4, 100, 5.5}, 150, R"("timings": {
          "blocked": 10.5,
          "dns": 1.1,
          "connect": 32.5,
          "send": 0.4,
          "wait": 100,
          "receive": 5.5,
          "ssl": 30.3
        })"},
      {{-1, -1, -1, 0.02, 12, 0.3}, 13, R"("timings": {
          "blocked": 0.68,
          "dns": -1,
          "connect": -1,
          "send": 0.02,
          "wait": 12,
          "receive": 0.3,
          "ssl": -1
        })"},
      {{0.5, 1, -1, 0, 2, 3}, 6, R"("timings": {
          "blocked": -1,
          "dns": 0.5,
          "connect": 1,
          "send": 0,
          "wait": 2,
          "receive": 3,
          "ssl": -1
        })"},
  };
  for (const Case& c : cases) {
    RecordPtr r = recordAt0708();
    ResponseFields f;
    f.StatusCode = 200;
    f.Duration = c.duration;
    f.Timings = c.phases;
    r->publishResponse(std::move(f));
    const std::string json = HARToJSON(ToHAR({r}));
    EXPECT_EQ(ToHAREntry(*r).Time, c.duration);
    EXPECT_NE(json.find(c.timings), std::string::npos) << json;
  }
}

TEST(HAR, PostDataRules) {
  struct Case {
    const char* name;
    std::string method;
    std::string body;
    std::optional<HeaderMap> headers;
    std::optional<std::string> wantMime;  // nullopt: no postData
  };
  const Case cases[] = {
      {"GET with a body", "GET", "x", HeaderMap{{"Content-Type", {"text/plain"}}}, std::nullopt},
      {"POST without a body", "POST", "", HeaderMap{{"Content-Type", {"text/plain"}}}, std::nullopt},
      {"lower-case post", "post", "x", std::nullopt, std::nullopt},
      {"POST without Content-Type", "POST", "x", std::nullopt, ""},
      {"PUT with an empty Content-Type list", "PUT", "x", HeaderMap{{"Content-Type", {}}}, ""},
      {"PATCH takes the first value", "PATCH", "x", HeaderMap{{"Content-Type", {"a/b", "c/d"}}}, "a/b"},
      {"name must match exactly", "POST", "x", HeaderMap{{"content-type", {"a/b"}}}, ""},
  };
  for (const auto& c : cases) {
    RecordPtr r = recordAt0708();
    r->Method = c.method;
    r->RequestBody = c.body;
    r->countRequestBody({.Wire = c.body.size(), .Decoded = c.body.size()});
    r->RequestHeaders = c.headers;
    const HAREntry e = ToHAREntry(*r);
    EXPECT_EQ(e.Request.BodySize, static_cast<std::int64_t>(c.body.size())) << c.name;
    ASSERT_EQ(e.Request.PostData.has_value(), c.wantMime.has_value()) << c.name;
    if (c.wantMime) {
      EXPECT_EQ(e.Request.PostData->MimeType, *c.wantMime) << c.name;
      EXPECT_EQ(e.Request.PostData->Text, c.body) << c.name;
    }
  }
}

TEST(HAR, PostDataOfAStreamedBodyIsTheOneItsResponseCarries) {
  RecordPtr r = recordAt0708();
  r->Method = "POST";
  r->RequestBodyStreams = true;
  r->RequestHeaders = HeaderMap{{"Content-Type", {"application/grpc"}}};
  EXPECT_FALSE(ToHAREntry(*r).Request.PostData);
  ResponseFields f;
  f.StreamedRequestBody = "streamed";
  r->publishResponse(std::move(f));
  const HAREntry e = ToHAREntry(*r);
  ASSERT_TRUE(e.Request.PostData);
  EXPECT_EQ(e.Request.PostData->MimeType, "application/grpc");
  EXPECT_EQ(e.Request.PostData->Text, "streamed");
}

TEST(HAR, PostDataWithEmptyMimeTypeIsStillWritten) {
  RecordPtr r = recordAt0708();
  r->Method = "POST";
  r->RequestBody = "x";
  const std::string json = HARToJSON(ToHAR({r}));
  EXPECT_NE(json.find("\"postData\": {\n            \"mimeType\": \"\",\n            \"text\": \"x\"\n"),
            std::string::npos)
      << json;
}

TEST(HAR, SizesAreOfTheWholeBodiesOnTheWireAndDecoded) {
  RecordPtr r = recordAt0708();
  r->Method = "POST";
  r->RequestBody = "kept prefix";
  r->countRequestBody({.Wire = 3'000'000, .Decoded = 9'000'000});
  ResponseFields f;
  f.StatusCode = 200;
  f.ContentType = "text/plain";
  f.ResponseBody = "kept prefix\n... [truncated]";
  f.ResponseBodyBytes = {.Wire = 400'000, .Decoded = 2'000'000};
  r->publishResponse(std::move(f));
  const HAREntry e = ToHAREntry(*r);
  EXPECT_EQ(e.Request.BodySize, 3'000'000);
  EXPECT_EQ(e.Response.BodySize, 400'000);
  EXPECT_EQ(e.Response.Content.Size, 2'000'000);
  EXPECT_EQ(e.Response.Content.Text, "kept prefix\n... [truncated]");
}

TEST(HAR, ContentWithoutTypeHidesTheBody) {
  RecordPtr r = recordAt0708();
  respond(*r, "", "binary\xff");
  const HAREntry e = ToHAREntry(*r);
  EXPECT_EQ(e.Response.Content.MimeType, "application/octet-stream");
  EXPECT_EQ(e.Response.Content.Text, "");
  EXPECT_EQ(e.Response.Content.Size, 7);
  EXPECT_EQ(e.Response.BodySize, 7);
  const std::string json = HARToJSON(ToHAR({r}));
  EXPECT_EQ(json.find("\"text\""), std::string::npos);
  EXPECT_EQ(json.find("\"encoding\""), std::string::npos);
}

TEST(HAR, TypedContentWithEmptyBodyHasNoText) {
  RecordPtr r = recordAt0708();
  respond(*r, "image/png", "");  // a thumbnail was made instead
  const std::string json = HARToJSON(ToHAR({r}));
  EXPECT_NE(json.find("\"size\": 0,\n            \"mimeType\": \"image/png\"\n          }"), std::string::npos) << json;
}

TEST(HAR, RedirectNamesItsTarget) {
  RecordPtr r = recordAt0708();
  respond(*r, "text/plain", "", HeaderMap{{"Location", {"https://example.test/next"}}});
  EXPECT_EQ(ToHAREntry(*r).Response.RedirectURL, "https://example.test/next");
}

TEST(HAR, HttpVersionIsTheRecordedProtocolAndHTTP11WhenUnknown) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP/2.0", "HTTP/2.0"}, {"HTTP/1.0", "HTTP/1.0"}, {"HTTP/1.1", "HTTP/1.1"}, {"", "HTTP/1.1"}};
  for (const auto& [recorded, want] : cases) {
    RecordPtr r = recordAt0708();
    r->HTTPVersion = recorded;
    const HAREntry e = ToHAREntry(*r);
    EXPECT_EQ(e.Request.HTTPVersion, want) << recorded;
    EXPECT_EQ(e.Response.HTTPVersion, want) << recorded;
  }
}

TEST(HAR, EntriesKeepTheGivenOrderAndUTCGetsNumericOffset) {
  RecordPtr a = recordAt0708();
  a->URL = "a";
  RecordPtr b = recordAt0708();
  b->URL = "b";
  b->UtcOffsetSeconds = 0;
  const HARLog har = ToHAR({b, a});
  ASSERT_EQ(har.Log.Entries.size(), 2u);
  EXPECT_EQ(har.Log.Entries[0].Request.URL, "b");
  EXPECT_EQ(har.Log.Entries[0].StartedDateTime, "2024-05-05T23:08:09.123+00:00");
  EXPECT_EQ(har.Log.Entries[1].Request.URL, "a");
}

TEST(HAR, StreamedInPiecesIsTheSameDocument) {
  RecordPtr a = recordAt0708();
  a->URL = "http://a.test/";
  respond(*a, "text/plain", std::string(3000, 'x'));
  RecordPtr b = recordAt0708();
  b->Method = "PUT";
  b->RequestBody = "<b>";
  respond(*b, "", "binary");
  for (std::vector<RecordPtr> records : {std::vector<RecordPtr>{}, std::vector<RecordPtr>{a, b, a}}) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{64 * 1024}}) {
      std::string joined;
      int pieces = 0;
      EXPECT_TRUE(StreamHAR(
          records,
          [&](std::string_view p) {
            joined += p;
            ++pieces;
            return true;
          },
          piece));
      EXPECT_EQ(joined, HARToJSON(ToHAR(records)));
      if (piece == 1) {
        EXPECT_EQ(pieces, static_cast<int>(records.size()) + 1);
      }
    }
  }

  int calls = 0;
  EXPECT_FALSE(StreamHAR(
      {a, b}, [&](std::string_view) { return ++calls, false; }, 1));
  EXPECT_EQ(calls, 1) << "a refused piece ends the document";
}

}  // namespace
}  // namespace harrowbay::storage
