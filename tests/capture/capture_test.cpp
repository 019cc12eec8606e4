#include "capture/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "http/upstream_client.hpp"
#include "support/body_encoders.hpp"

namespace harrowbay::capture {
namespace {

using namespace testing;

// Hands out a body in small pieces, as a socket would, optionally failing after them.
class ChunkedBody final : public http::BodyReader {
 public:
  ChunkedBody(std::string bytes, std::size_t chunk, bool failAtEnd = false)
      : bytes_(std::move(bytes)), chunk_(chunk), failAtEnd_(failAtEnd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (pos_ == bytes_.size()) {
      if (!failAtEnd_) return std::size_t{0};
      return Error("connection reset by peer");
    }
    const std::size_t count = std::min({n, chunk_, bytes_.size() - pos_});
    std::copy_n(bytes_.data() + pos_, count, buf);
    pos_ += count;
    return count;
  }

 private:
  std::string bytes_;
  std::size_t chunk_;
  bool failAtEnd_;
  std::size_t pos_ = 0;
};

// Everything a reader yields, and whether it ended cleanly.
std::pair<std::string, bool> drain(http::BodyReader& body) {
  std::string out;
  char buf[50'000];
  for (;;) {
    const Result<std::size_t> got = body.read(buf, sizeof buf);
    if (!got.ok()) return {out, false};
    if (*got == 0) return {out, true};
    out.append(buf, *got);
  }
}

http::Request requestFor(const std::string& target, std::string body = "") {
  http::Request req;
  req.method = "POST";
  req.target = target;
  req.url = http::parseUrl(target).value();
  req.body = std::make_unique<ChunkedBody>(std::move(body), 7000);
  return req;
}

std::string patterned(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(CaptureRequest, FillsTheRequestFields) {
  http::Request req = requestFor("http://example.com:8080/a%20b/c?x=1&y=%20");
  req.host = "example.com:8080";
  req.headers.add("content-type", "text/plain");
  req.headers.add("X-MULTI", "one");
  req.headers.add("x-multi", "two");
  const storage::RecordPtr record = captureRequest(req);
  EXPECT_EQ(record->Method, "POST");
  EXPECT_EQ(record->URL, "http://example.com:8080/a%20b/c?x=1&y=%20");
  EXPECT_EQ(record->Scheme, "http");
  EXPECT_EQ(record->Host, "example.com:8080");
  EXPECT_EQ(record->Path, "/a b/c");
  EXPECT_EQ(record->Query, "x=1&y=%20");
  const storage::HeaderMap expected{{"Content-Type", {"text/plain"}}, {"X-Multi", {"one", "two"}}};
  EXPECT_EQ(record->RequestHeaders, expected);

  // The record's copy does not follow later changes to the live request.
  req.headers.del("Content-Type");
  EXPECT_EQ(record->RequestHeaders->count("Content-Type"), 1u);
}

TEST(CaptureRequest, RecordsTheClientsProtocol) {
  const std::pair<unsigned, std::string> cases[] = {{10, "HTTP/1.0"}, {11, "HTTP/1.1"}, {20, "HTTP/2.0"}};
  for (const auto& [version, want] : cases) {
    http::Request req = requestFor("http://example.com/");
    req.version = version;
    EXPECT_EQ(captureRequest(req)->HTTPVersion, want) << version;
  }
}

TEST(CaptureRequest, TakesHostFromTheHeaderForAPathOnlyTarget) {
  http::Request req = requestFor("/only/path");
  req.host = "plain.example";
  const storage::RecordPtr record = captureRequest(req);
  EXPECT_EQ(record->Scheme, "http");
  EXPECT_EQ(record->Host, "plain.example");
  EXPECT_EQ(record->URL, "/only/path");
}

TEST(CaptureRequest, KeepsAtMostTheLimitAndForwardsEveryByte) {
  const struct {
    std::size_t size;
    bool cut;
  } cases[] = {{0, false}, {1000, false}, {kBodyLimit, false}, {kBodyLimit + 1, true}, {3'000'000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string body = patterned(c.size);
    http::Request req = requestFor("http://example.com/upload", body);
    const storage::RecordPtr record = captureRequest(req);
    if (c.cut) {
      EXPECT_EQ(record->RequestBody, body.substr(0, kBodyLimit) + "\n... [已截断]");
    } else {
      EXPECT_EQ(record->RequestBody, body);
    }
    const auto [forwarded, clean] = drain(*req.body);
    EXPECT_TRUE(clean);
    EXPECT_EQ(forwarded, body);
  }
}

TEST(CaptureRequest, AFailedReadRecordsNoBodyAndLosesNoByte) {
  http::Request req = requestFor("http://example.com/upload");
  req.body = std::make_unique<ChunkedBody>("partial bytes", 5, /*failAtEnd=*/true);
  const storage::RecordPtr record = captureRequest(req);
  EXPECT_EQ(record->RequestBody, "");
  const auto [forwarded, clean] = drain(*req.body);
  EXPECT_EQ(forwarded, "partial bytes");
  EXPECT_FALSE(clean);  // upstream still sees the failure
}

TEST(CaptureRequest, NeverDecodesTheRequestBody) {
  const std::string gz = compress("hello", ZlibWrap::Gzip);
  http::Request req = requestFor("http://example.com/", gz);
  req.headers.add("Content-Encoding", "gzip");
  EXPECT_EQ(captureRequest(req)->RequestBody, gz);
}

TEST(CaptureRequest, CountsTheWholeBodyAsItTravelsAndDecoded) {
  const std::string big = patterned(3'000'000);
  const std::string gz = compress(big, ZlibWrap::Gzip);
  std::string damaged = gz;
  damaged[damaged.size() / 2] ^= 0x42;
  const struct {
    const char* name;
    const char* coding;  // "" for none
    std::string body;
    std::size_t piece;
    std::uint64_t decoded;
  } cases[] = {
      {"empty", "", "", 7000, 0},
      {"identity within the limit", "", "hello", 7000, 5},
      {"identity past the limit, in small pieces", "", big, 333, big.size()},
      {"gzip past the limit once decoded", "gzip", gz, 7000, big.size()},
      {"damaged gzip counts as it came", "gzip", damaged, 7000, damaged.size()},
      {"an encoding we do not decode", "br", "brotli bytes", 7000, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = requestFor("http://example.com/upload");
    req.body = std::make_unique<ChunkedBody>(c.body, c.piece);
    if (*c.coding) req.headers.add("Content-Encoding", c.coding);
    const storage::RecordPtr record = captureRequest(req);
    EXPECT_LE(record->requestBodyBytes().Wire, kBodyLimit + 1);
    drain(*req.body);
    EXPECT_EQ(record->requestBodyBytes().Wire, c.body.size());
    EXPECT_EQ(record->requestBodyBytes().Decoded, c.decoded);
  }
}

http::Headers headersOf(std::initializer_list<std::pair<const char*, const char*>> fields) {
  http::Headers h;
  for (const auto& [name, value] : fields) h.add(name, value);
  return h;
}

// Feeds the body in pieces, as the engine does while streaming it to the client.
std::shared_ptr<const storage::ResponseFields> capture(int status, const http::Headers& headers, std::string_view body,
                                                       std::size_t piece = 16 * 1024,
                                                       std::optional<std::uint64_t> wireBodyBytes = std::nullopt) {
  storage::RecordPtr record = storage::NewRequestRecord();
  ResponseCapture capture(record, status, headers);
  for (std::size_t at = 0; at < body.size(); at += piece) capture.feed(body.substr(at, piece));
  EXPECT_EQ(record->response()->StatusCode, 0) << "published before finish";
  if (!wireBodyBytes) {
    capture.finish(true);
  } else {
    http::UpstreamResult upstream;
    upstream.wireBodyBytes = *wireBodyBytes;
    capture.finish(true, &upstream);
  }
  return record->response();
}

TEST(ResponseCapture, FillsStatusHeadersAndContentType) {
  const auto fields = capture(299,
                              headersOf({{"content-type", "text/html; charset=utf-8"},
                                         {"Content-Type", "text/plain"},
                                         {"set-cookie", "a=1"},
                                         {"SET-COOKIE", "b=2"}}),
                              "<b>hi</b>");
  EXPECT_EQ(fields->StatusCode, 299);
  EXPECT_EQ(fields->StatusText, "Status 299");
  EXPECT_EQ(fields->ContentType, "text/html; charset=utf-8");
  const storage::HeaderMap expected{{"Content-Type", {"text/html; charset=utf-8", "text/plain"}},
                                    {"Set-Cookie", {"a=1", "b=2"}}};
  EXPECT_EQ(fields->ResponseHeaders, expected);
  EXPECT_EQ(fields->ResponseBody, "<b>hi</b>");
  EXPECT_EQ(capture(200, http::Headers(), "x")->StatusText, "OK");
}

TEST(ResponseCapture, ListsTrailersAfterTheHeadsFields) {
  const storage::RecordPtr record = storage::NewRequestRecord();
  ResponseCapture capture(record, 200, headersOf({{"content-type", "application/grpc"}, {"x-note", "head"}}));
  capture.feed(std::string("\0\0\0\0\0", 5));
  capture.addTrailers(headersOf({{"grpc-status", "3"}, {"grpc-message", "bad name"}, {"x-note", "tail"}}));
  capture.finish(true);
  const storage::HeaderMap expected{{"Content-Type", {"application/grpc"}},
                                    {"Grpc-Message", {"bad name"}},
                                    {"Grpc-Status", {"3"}},
                                    {"X-Note", {"head", "tail"}}};
  EXPECT_EQ(record->response()->ResponseHeaders, expected);
}

TEST(ResponseCapture, CutsLongTextAtTheLimit) {
  const std::string body = patterned(3'000'000);
  const auto fields = capture(200, headersOf({{"Content-Type", "text/plain"}}), body);
  EXPECT_EQ(fields->ResponseBody, body.substr(0, kBodyLimit) + "\n... [truncated]");
  EXPECT_TRUE(fields->ThumbnailData.empty());
  const std::string exact = patterned(kBodyLimit);
  EXPECT_EQ(capture(200, http::Headers(), exact)->ResponseBody, exact);
}

TEST(ResponseCapture, RecordsDecodedOrRawBodiesByContentEncoding) {
  const std::string text = "decoded text " + patterned(5000);
  const std::string gz = compress(text, ZlibWrap::Gzip);
  std::string damaged = gz;
  damaged[damaged.size() / 2] ^= 0x42;
  const struct {
    const char* name;
    const char* coding;
    std::string body;
    std::string recorded;
  } cases[] = {
      {"gzip", "gzip", gz, text},
      {"multi-member gzip", "gzip", gz + gz, text + text},
      {"damaged gzip", "gzip", damaged, damaged},
      {"truncated gzip", "gzip", gz.substr(0, 40), gz.substr(0, 40)},
      {"raw deflate", "deflate", compress(text, ZlibWrap::Raw), text},
      {"zlib-wrapped deflate", "deflate", compress(text, ZlibWrap::Zlib), compress(text, ZlibWrap::Zlib)},
      {"br", "br", "\x1b\x03\x00\xf8\xa5\x40\x02", "\x1b\x03\x00\xf8\xa5\x40\x02"},
      {"capitalised", "GZIP", gz, gz},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fields = capture(200, headersOf({{"Content-Encoding", c.coding}}), c.body, 100);
    EXPECT_EQ(fields->ResponseBody, c.recorded);
    EXPECT_EQ(fields->ResponseHeaders->at("Content-Encoding"), std::vector<std::string>{c.coding});
  }
}

TEST(ResponseCapture, DecodesAGzipBombOnlyToTheLimit) {
  const std::string bomb = compress(std::string(48 << 20, 'z'), ZlibWrap::Gzip);
  const auto fields = capture(200, headersOf({{"Content-Encoding", "gzip"}}), bomb);
  EXPECT_EQ(fields->ResponseBody, std::string(kBodyLimit, 'z') + "\n... [truncated]");
}

TEST(ResponseCapture, CountsTheWholeBodyAsItTravelledAndDecoded) {
  const std::string big = patterned(3'000'000);
  const std::string gz = compress(big, ZlibWrap::Gzip);
  std::string damaged = gz;
  damaged[damaged.size() / 2] ^= 0x42;
  const std::string bomb = compress(std::string(48 << 20, 'z'), ZlibWrap::Gzip);
  const struct {
    const char* name;
    const char* coding;  // "" for none
    std::string body;
    std::optional<std::uint64_t> wireFromUpstream;
    storage::BodyBytes want;
  } cases[] = {
      {"identity", "", "plain text", std::nullopt, {10, 10}},
      {"identity past the limit", "", big, std::nullopt, {big.size(), big.size()}},
      {"gzip decoded by the upstream client", "", big, gz.size(), {gz.size(), big.size()}},
      {"gzip passed through", "gzip", gz, std::nullopt, {gz.size(), big.size()}},
      {"gzip bomb passed through", "gzip", bomb, std::nullopt, {bomb.size(), 48u << 20}},
      {"damaged gzip", "gzip", damaged, std::nullopt, {damaged.size(), damaged.size()}},
      {"empty", "", "", 0, {0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto fields = capture(200, *c.coding ? headersOf({{"Content-Encoding", c.coding}}) : http::Headers(), c.body,
                                16 * 1024, c.wireFromUpstream);
    EXPECT_EQ(fields->ResponseBodyBytes.Wire, c.want.Wire);
    EXPECT_EQ(fields->ResponseBodyBytes.Decoded, c.want.Decoded);
  }
}

TEST(ResponseCapture, TurnsImagesIntoThumbnails) {
  const std::string png = encodePng(noise(800, 700), PngKind::Rgba8, false, 0);
  ASSERT_GT(png.size(), 2'000'000u);
  for (const char* type : {"image/png", "application/octet-stream", ""}) {
    SCOPED_TRACE(type);
    const auto fields = capture(200, headersOf({{"Content-Type", type}}), png);
    EXPECT_EQ(fields->ResponseBody, "");
    ASSERT_FALSE(fields->ThumbnailData.empty());
    EXPECT_TRUE(fields->ThumbnailData.starts_with("\xFF\xD8"));
  }
  const auto gzipped = capture(200, headersOf({{"Content-Encoding", "gzip"}, {"Content-Type", "image/png"}}),
                               compress(png, ZlibWrap::Gzip));
  EXPECT_FALSE(gzipped->ThumbnailData.empty());
}

TEST(ResponseCapture, KeepsAnImageBeyondTheCapAsCutText) {
  std::string huge = encodePng(Pixels(10, 10));
  huge.resize(kImageBodyCap + 10, 'x');
  const auto fields = capture(200, headersOf({{"Content-Type", "image/png"}}), huge, 1 << 20);
  EXPECT_TRUE(fields->ThumbnailData.empty());
  EXPECT_EQ(fields->ResponseBody, huge.substr(0, kBodyLimit) + "\n... [truncated]");
}

TEST(ResponseCapture, SwitchingProtocolsHasNoBody) {
  const auto fields = capture(101, headersOf({{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}), "\x81\x05hello");
  EXPECT_EQ(fields->StatusCode, 101);
  EXPECT_EQ(fields->StatusText, "Switching Protocols");
  EXPECT_EQ(fields->ResponseHeaders->at("Upgrade"), std::vector<std::string>{"websocket"});
  EXPECT_EQ(fields->ResponseBody, "");
}

TEST(ResponseCapture, AnEventStreamShowsItsHeadAtOnceAndItsBodyAsItFlows) {
  const std::string events = "event: tick\ndata: 1\n\n" + patterned(kBodyLimit);
  for (const char* coding : {"", "gzip"}) {
    SCOPED_TRACE(std::string("coding ") + coding);
    http::Headers headers = headersOf({{"Content-Type", "text/event-stream; charset=utf-8"}});
    const std::string wire = *coding ? compress(events, ZlibWrap::Gzip) : events;
    if (*coding) headers.add("Content-Encoding", coding);
    storage::RecordPtr record = storage::NewRequestRecord();
    ResponseCapture capture(record, 200, headers);
    EXPECT_EQ(record->response()->StatusCode, 200);
    EXPECT_EQ(record->Stream.bodySoFar(), std::make_pair(std::string(), true));
    for (std::size_t at = 0; at < wire.size(); at += 7) capture.feed(std::string_view(wire).substr(at, 7));
    // Decoded, and kept to the limit a body is kept to.
    EXPECT_EQ(record->Stream.bodySoFar(), std::make_pair(events.substr(0, kBodyLimit), true));
    EXPECT_EQ(record->response()->Duration, 0);
    capture.finish(true);
    EXPECT_EQ(record->response()->ResponseBody, events.substr(0, kBodyLimit) + "\n... [truncated]");
    EXPECT_EQ(record->Stream.bodySoFar(), std::make_pair(std::string(), false));
  }
}

TEST(ResponseCapture, ABodyThatBrokeOffIsNotRecorded) {
  storage::RecordPtr record = storage::NewRequestRecord();
  ResponseCapture capture(record, 200, headersOf({{"Content-Type", "image/png"}}));
  capture.feed(encodePng(Pixels(50, 50)));
  capture.finish(false);
  const auto fields = record->response();
  EXPECT_EQ(fields->StatusCode, 200);
  EXPECT_EQ(fields->ContentType, "image/png");
  EXPECT_EQ(fields->ResponseBody, "");
  EXPECT_TRUE(fields->ThumbnailData.empty());
}

TEST(ResponseCapture, AnUnrecordedExchangeIsLeftAlone) {
  ResponseCapture capture(nullptr, 200, headersOf({{"Content-Type", "text/plain"}}));
  capture.feed("body");
  capture.finish(true);
}

TEST(CaptureResponse, OneShotMatchesTheStreamedForm) {
  storage::RecordPtr record = storage::NewRequestRecord();
  captureResponse(record, 404, headersOf({{"Content-Type", "application/json"}}), "{\"error\":1}");
  const auto fields = record->response();
  EXPECT_EQ(fields->StatusText, "Not Found");
  EXPECT_EQ(fields->ResponseBody, "{\"error\":1}");
  EXPECT_EQ(fields->ContentType, "application/json");
}

// As the HTTP/2 server makes it: a body of no declared length that arrives as the client sends it.
http::Request streamedRequestFor(std::string body, bool failAtEnd = false) {
  http::Request req = requestFor("http://grpc.test/pkg.Svc/Call");
  req.version = 20;
  req.body = std::make_unique<ChunkedBody>(std::move(body), 7000, failAtEnd);
  return req;
}

// The request body the record gives once the response is published.
std::string recordedRequestBody(const storage::RecordPtr& record) {
  const auto response = record->response();
  return record->requestBody(*response);
}

TEST(CaptureRequest, AStreamedBodyIsKeptAsItPassesWithTheReadAheadsPrefixAndCounts) {
  const std::string big = patterned(3'000'000);
  const std::string gz = compress(big, ZlibWrap::Gzip);
  const std::string cutBig = big.substr(0, kBodyLimit) + "\n... [已截断]";
  const struct {
    const char* name;
    std::string body;
    bool gzip;
    bool failAtEnd;
    std::string recorded;
    std::uint64_t decoded;
  } cases[] = {
      {"empty", "", false, false, "", 0},
      {"small", "hello", false, false, "hello", 5},
      {"exactly the limit", big.substr(0, kBodyLimit), false, false, big.substr(0, kBodyLimit), kBodyLimit},
      {"one past the limit", big.substr(0, kBodyLimit + 1), false, false, cutBig, kBodyLimit + 1},
      {"far past the limit", big, false, false, cutBig, big.size()},
      {"gzip is kept as it came and counted decoded", gz, true, false, gz, big.size()},
      {"broke off within the limit", "partial bytes", false, true, "", 13},
      {"broke off past the limit", big, false, true, cutBig, big.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request req = streamedRequestFor(c.body, c.failAtEnd);
    if (c.gzip) req.headers.add("Content-Encoding", "gzip");
    const storage::RecordPtr record = captureRequest(req);
    EXPECT_TRUE(record->RequestBodyStreams);
    EXPECT_EQ(record->requestBodyBytes().Wire, 0u) << "read ahead";
    const auto [forwarded, clean] = drain(*req.body);
    EXPECT_TRUE(forwarded == c.body);
    EXPECT_EQ(clean, !c.failAtEnd);
    EXPECT_EQ(recordedRequestBody(record), "") << "before the response";
    captureResponse(record, 200, headersOf({}), "");
    EXPECT_TRUE(recordedRequestBody(record) == c.recorded);  // megabytes: no printout
    EXPECT_EQ(record->RequestBody, "");
    EXPECT_EQ(record->requestBodyBytes().Wire, c.body.size());
    EXPECT_EQ(record->requestBodyBytes().Decoded, c.decoded);
  }
}

TEST(CaptureRequest, OnlyAnHttp2BodyOfNoDeclaredLengthStreams) {
  const struct {
    unsigned version;
    std::optional<std::uint64_t> contentLength;
    bool streams;
  } cases[] = {{20, std::nullopt, true}, {20, 5, false}, {11, std::nullopt, false}, {10, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.contentLength.value_or(0));
    http::Request req = streamedRequestFor("hello");
    req.version = c.version;
    req.contentLength = c.contentLength;
    const storage::RecordPtr record = captureRequest(req);
    EXPECT_EQ(record->RequestBodyStreams, c.streams);
    EXPECT_EQ(record->RequestBody, c.streams ? "" : "hello");
    drain(*req.body);
    captureResponse(record, 200, headersOf({}), "");
    EXPECT_EQ(recordedRequestBody(record), "hello");
    EXPECT_EQ(record->response()->StreamedRequestBody.has_value(), c.streams);
  }
}

// An answer may come, and end, while the client is still sending: the record keeps what passed
// by then, and the published response does not change afterwards.
TEST(ResponseCapture, AStreamedRequestBodyIsPublishedAsFarAsItCame) {
  const std::string body = patterned(20'000);  // three pieces of 7000 and less
  http::Request req = streamedRequestFor(body);
  const storage::RecordPtr record = captureRequest(req);
  char buf[7000];
  auto readsWhole = [&] {
    Result<std::size_t> got = req.body->read(buf, sizeof buf);
    return got.ok() && *got == sizeof buf;
  };
  ASSERT_TRUE(readsWhole());
  ResponseCapture capture(record, 200, headersOf({{"Content-Type", "text/event-stream"}}));
  EXPECT_EQ(recordedRequestBody(record), body.substr(0, 7000)) << "with the event stream's head";
  ASSERT_TRUE(readsWhole());
  capture.finish(true);
  const auto published = record->response();
  drain(*req.body);
  EXPECT_EQ(record->response(), published);
  EXPECT_EQ(recordedRequestBody(record), body.substr(0, 14'000));
  EXPECT_EQ(record->requestBodyBytes().Wire, body.size());
}

}  // namespace
}  // namespace harrowbay::capture
