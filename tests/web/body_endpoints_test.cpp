#include <gtest/gtest.h>
#include <png.h>

#include "fake_writer.hpp"
#include "local_upstream.hpp"
#include "http/own_addresses.hpp"
#include "media/thumbnail.hpp"
#include "records.hpp"
#include "web/server.hpp"

namespace harrowbay::web {
namespace {

using testing::answeredRecord;
using testing::FakeWriter;
using testing::LocalUpstream;
using testing::makeRequest;
using testing::pendingRecord;

std::string pngOf(int width, int height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_RGBA;
  std::vector<png_byte> pixels(PNG_IMAGE_SIZE(image), 0x80);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string out(size, '\0');
  png_image_write_to_memory(&image, out.data(), &size, 0, pixels.data(), 0, nullptr);
  return out;
}

constexpr std::string_view kPlaceholderGif(
    "GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff\x21\xf9\x04\x00\x00\x00\x00\x00\x2c\x00\x00"
    "\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00\x3b",
    43);

class BodyEndpoints : public ::testing::Test {
 protected:
  std::shared_ptr<storage::RequestStore> store = storage::NewRequestStore(10);
  std::shared_ptr<Server> server = NewServer(store);
  http::Handler handler = server->Handler();

  std::unique_ptr<FakeWriter> get(const storage::RecordPtr& r, std::string_view what) {
    store->Add(r);
    auto w = std::make_unique<FakeWriter>();
    auto req = makeRequest("GET", "/api/requests/" + r->ID + "/" + std::string(what));
    handler(*w, req);
    return w;
  }
};

TEST_F(BodyEndpoints, ThumbnailChoices) {
  auto svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>";
  struct Case {
    std::string name;
    storage::RecordPtr record;
    std::string type;
    std::string body;
    bool sandboxed;
  } cases[] = {
      {"stored thumbnail", answeredRecord(200, "image/png", "", "u", "JPEGBYTES"), "image/jpeg", "JPEGBYTES", false},
      {"no response yet", pendingRecord(), "image/gif", std::string(kPlaceholderGif), false},
      {"json passes through", answeredRecord(200, "application/json", "{\"a\":1}"), "application/json", "{\"a\":1}",
       true},
      {"gif unchanged", answeredRecord(200, "image/gif", "GIF89a-not-decoded"), "image/gif", "GIF89a-not-decoded",
       true},
      {"svg has no decoder", answeredRecord(200, "image/svg+xml", svg), "image/svg+xml", svg, true},
      {"html is sandboxed", answeredRecord(200, "", "<html><script>x</script>"), "text/html; charset=utf-8",
       "<html><script>x</script>", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = get(c.record, "thumbnail");
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->sentHeader("Content-Type"), c.type);
    EXPECT_EQ(w->body(), c.body);
    EXPECT_EQ(w->sentHeader("Content-Security-Policy") == "sandbox", c.sandboxed);
    if (c.sandboxed) {
      EXPECT_EQ(w->sentHeader("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Bytes that are not UTF-8 come back as they were kept, on either side.
TEST_F(BodyEndpoints, KeptBodiesByteForByte) {
  const std::string response("\x00\x00\x00\x00\x03\x08\x96\x01", 8);
  auto r = answeredRecord(200, "application/grpc", response);
  r->RequestBody = std::string("\x00\xff\xfe", 3);
  auto w = get(r, "kept/response");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), response);
  EXPECT_EQ(w->sentHeader("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(get(r, "kept/request")->body(), r->RequestBody);
  EXPECT_EQ(get(r, "kept/other")->status(), 404);

  // A body that streamed upstream comes with the response.
  auto streamed = pendingRecord();
  streamed->RequestBodyStreams = true;
  EXPECT_EQ(get(streamed, "kept/request")->body(), "");
  storage::ResponseFields f;
  f.StreamedRequestBody = std::string("\x00\x01", 2);
  streamed->publishResponse(std::move(f));
  EXPECT_EQ(get(streamed, "kept/request")->body(), std::string("\x00\x01", 2));
}

TEST_F(BodyEndpoints, ThumbnailScalesAnUnstoredImage) {
  auto w = get(answeredRecord(200, "application/octet-stream", pngOf(300, 600)), "thumbnail");
  EXPECT_EQ(w->sentHeader("Content-Type"), "image/jpeg");
  auto image = media::decodeImage(w->body(), "image/jpeg");
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 200);
  EXPECT_EQ(image->height, 400);
}

// The endpoint makes the very thumbnail the capture would have made, row by row: a picture
// too large to hold whole within the decode budget still gets one.
TEST_F(BodyEndpoints, ThumbnailIsTheCapturesOwn) {
  const struct {
    std::string name;
    std::string png;
  } cases[] = {
      {"ordinary", pngOf(300, 600)},
      {"larger than the budget holds whole", pngOf(6000, 3000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = get(answeredRecord(200, "image/png", c.png), "thumbnail");
    const auto capture = media::makeThumbnail(c.png, "image/png");
    ASSERT_TRUE(capture);
    EXPECT_EQ(w->sentHeader("Content-Type"), "image/jpeg");
    EXPECT_TRUE(w->body() == *capture);  // bytes too many to print
  }
  // A strip that scales to no rows at all has no thumbnail: its bytes pass through, sandboxed.
  const std::string strip = pngOf(300, 1);
  auto w = get(answeredRecord(200, "image/png", strip), "thumbnail");
  EXPECT_EQ(w->sentHeader("Content-Type"), "image/png");
  EXPECT_EQ(w->body(), strip);
  EXPECT_EQ(w->sentHeader("Content-Security-Policy"), "sandbox");
}

class RawBody : public BodyEndpoints {
 protected:
  static void SetUpTestSuite() { upstream = new LocalUpstream(); }
  static void TearDownTestSuite() { delete upstream; }
  static LocalUpstream* upstream;
};
LocalUpstream* RawBody::upstream = nullptr;

TEST_F(RawBody, PassesTheFreshAnswerThrough) {
  auto w = get(answeredRecord(200, "image/png", "old bytes", upstream->url("/image")), "raw");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->body(), "fresh image bytes");
  EXPECT_EQ(w->sentHeader("Content-Type"), "image/png");
  EXPECT_EQ(w->sentHeader("Content-Length"), "17");
  EXPECT_EQ(w->sentHeader("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(w->sentHeader("X-Content-Type-Options"), "nosniff");
  // Only what describes the content passes; what the site says for its own origin stays behind.
  const std::pair<std::string, std::string> kept[] = {
      {"Content-Disposition", "inline; filename=x.png"},
      {"Etag", "\"v1\""},
      {"Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT"},
  };
  for (auto& [name, value] : kept) EXPECT_EQ(w->sentHeader(name), value) << name;
  for (auto dropped : {"Set-Cookie", "Access-Control-Allow-Origin", "Refresh", "Date"}) {
    EXPECT_FALSE(w->sentHas(dropped)) << dropped;
  }

  auto missing = get(answeredRecord(200, "text/plain", "", upstream->url("/status/404")), "raw");
  EXPECT_EQ(missing->status(), 404);
  EXPECT_EQ(missing->body(), "missing");
}

TEST_F(RawBody, SendsTheCapturedHeadersAsAPlainGet) {
  auto r = answeredRecord(200, "text/plain", "", upstream->url("/echo"));
  r->Method = "POST";
  r->RequestBody = "ignored";
  r->RequestHeaders = storage::HeaderMap{{"X-Captured", {"one", "two"}},
                                         {"Proxy-Connection", {"keep-alive"}},
                                         {"Proxy-Authorization", {"Basic c2VjcmV0"}},
                                         {"Content-Length", {"7"}},
                                         {"Transfer-Encoding", {"chunked"}}};
  std::string echo = get(r, "raw")->body();
  EXPECT_TRUE(echo.starts_with("GET\n")) << echo;
  EXPECT_NE(echo.find("X-Captured: one\nX-Captured: two\n"), std::string::npos) << echo;
  for (auto gone : {"Proxy-", "Transfer-Encoding", "Content-Length", "ignored"}) {
    EXPECT_EQ(echo.find(gone), std::string::npos) << gone;
  }
}

TEST_F(RawBody, FallsBackToTheThumbnailOr404) {
  EXPECT_EQ(get(answeredRecord(200, "", "", upstream->url("/redirect/4")), "raw")->body(), "arrived");
  struct Case {
    std::string name, url, thumbnail;
    int status;
    std::string body;
  } cases[] = {
      {"five redirects", upstream->url("/redirect/5"), "", 404, "Image not available\n"},
      {"five redirects, thumbnail", upstream->url("/redirect/5"), "THUMB", 200, "THUMB"},
      {"no URL", "", "", 404, "Image not available\n"},
      {"unusable URL", "http://[bad", "THUMB", 200, "THUMB"},
      {"refused connection", "http://127.0.0.1:1/x", "", 404, "Image not available\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto w = get(answeredRecord(200, "image/png", "", c.url, c.thumbnail), "raw");
    EXPECT_EQ(w->status(), c.status);
    EXPECT_EQ(w->body(), c.body);
    if (c.status == 200) {
      EXPECT_EQ(w->sentHeader("Content-Type"), "image/jpeg");
    }
  }
}

TEST_F(RawBody, NeverReachesOurOwnPorts) {
  LocalUpstream ours;  // stands in for this program's listener
  auto own = std::make_shared<http::OwnAddresses>();
  own->addPort(ours.port());
  server->api->refuseOwnAddresses([own](const sockaddr* a) { return own->contains(a); });

  for (std::string url : {ours.url("/echo"), upstream->url("/to?" + ours.url("/echo"))}) {
    SCOPED_TRACE(url);
    auto w = get(answeredRecord(200, "image/png", "", url, "THUMB"), "raw");
    EXPECT_EQ(w->status(), 200);
    EXPECT_EQ(w->body(), "THUMB");
  }
  EXPECT_EQ(get(answeredRecord(200, "image/png", "", upstream->url("/image")), "raw")->body(), "fresh image bytes");
}

}  // namespace
}  // namespace harrowbay::web
