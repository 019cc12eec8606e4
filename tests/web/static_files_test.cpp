#include <gtest/gtest.h>

#include "fake_writer.hpp"
#include "web/serve_content.hpp"
#include "web/server.hpp"

namespace harrowbay::web {
namespace {

using testing::FakeWriter;
using testing::makeRequest;

constexpr std::string_view kIndex = "<!doctype html><title>app</title>";
const EmbeddedFile kTree[] = {
    {"static/assets/app.css", "body{}"},
    {"static/assets/app.js", "console.log(1)"},
    {"static/blob", std::string_view("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
    {"static/favicon.ico", "ico"},
    {"static/index.html", kIndex},
    {"static/logo.svg", "<svg/>"},
    {"static/sub/index.html", "sub page"},
    {"elsewhere/secret.txt", "not served"},
};

struct Answer {
  int status;
  std::string contentType;
  std::string location;
  std::string body;
};

Answer get(const http::Handler& h, std::string method, std::string target,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
  FakeWriter w;
  auto req = makeRequest(std::move(method), std::move(target));
  for (auto& [k, v] : headers) req.headers.add(k, v);
  h(w, req);
  EXPECT_FALSE(w.sentHas("Last-Modified"));
  return {w.status(), w.sentHeader("Content-Type"), w.sentHeader("Location"), w.body()};
}

class StaticFiles : public ::testing::Test {
 protected:
  http::Handler handler = NewServer(storage::NewRequestStore(10), kTree)->Handler();
};

TEST_F(StaticFiles, PathsToAnswers) {
  const std::string html = "text/html; charset=utf-8";
  struct Case {
    std::string method, target;
    Answer expected;
  } cases[] = {
      {"GET", "/", {200, html, "", std::string(kIndex)}},
      {"GET", "/index.html", {301, html, "/", ""}},
      {"GET", "/index.html?x=1", {301, html, "/?x=1", ""}},
      {"GET", "/sub/index.html", {301, html, "/sub/", ""}},
      {"GET", "/sub", {301, html, "/sub/", ""}},
      {"GET", "/assets", {301, html, "/assets/", ""}},
      // A name ending in "/" never opens: the application page answers.
      {"GET", "/assets/", {200, html, "", std::string(kIndex)}},
      {"GET", "/sub/", {200, html, "", std::string(kIndex)}},
      {"GET", "/assets/app.js", {200, "text/javascript; charset=utf-8", "", "console.log(1)"}},
      {"GET", "/assets/app.css", {200, "text/css; charset=utf-8", "", "body{}"}},
      {"GET", "/logo.svg", {200, "image/svg+xml", "", "<svg/>"}},
      {"GET", "/blob", {200, "image/png", "", std::string(kTree[2].data)}},
      {"GET", "/requests/abc", {200, html, "", std::string(kIndex)}},
      {"GET", "/api/nothing", {200, html, "", std::string(kIndex)}},
      {"POST", "/nothing", {200, html, "", std::string(kIndex)}},
      {"HEAD", "/", {200, html, "", ""}},
      // Only the "static" folder is served.
      {"GET", "/../elsewhere/secret.txt", {301, html, "/elsewhere/secret.txt", ""}},
      {"GET", "/elsewhere/secret.txt", {200, html, "", std::string(kIndex)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Answer a = get(handler, c.method, c.target);
    EXPECT_EQ(a.status, c.expected.status);
    EXPECT_EQ(a.contentType, c.expected.contentType);
    EXPECT_EQ(a.location, c.expected.location);
    if (c.expected.status == 200) {
      EXPECT_EQ(a.body, c.expected.body);
    }
  }
}

TEST_F(StaticFiles, RangesAndConditions) {
  const std::string size = std::to_string(kIndex.size());
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  } cases[] = {
      {{{"Range", "bytes=0-3"}}, 206, "<!do"},
      {{{"Range", "bytes=-6"}}, 206, "title>"},
      {{{"Range", "bytes=30-"}}, 206, "le>"},
      {{{"Range", "bytes=2-1"}}, 416, "invalid range\n"},
      {{{"Range", "items=0-1"}}, 416, "invalid range\n"},
      {{{"Range", "bytes=999-"}}, 416, "invalid range: failed to overlap\n"},
      // If-Range can never match a file without date or tag: the whole file goes out.
      {{{"Range", "bytes=0-3"}, {"If-Range", "\"abc\""}}, 200, std::string(kIndex)},
      {{{"If-None-Match", "*"}}, 304, ""},
      {{{"If-None-Match", "\"abc\""}}, 200, std::string(kIndex)},
      {{{"If-Match", "\"abc\""}}, 412, ""},
      {{{"If-Match", "*"}}, 200, std::string(kIndex)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers.front().first + ": " + c.headers.front().second);
    FakeWriter w;
    auto req = makeRequest("GET", "/");
    for (auto& [k, v] : c.headers) req.headers.add(k, v);
    handler(w, req);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    if (c.status == 206) {
      EXPECT_EQ(w.sentHeader("Content-Range").substr(w.sentHeader("Content-Range").find('/') + 1), size);
    }
  }
}

TEST_F(StaticFiles, SeveralRangesMakeAMultipartAnswer) {
  FakeWriter w;
  auto req = makeRequest("GET", "/assets/app.js");
  req.headers.add("Range", "bytes=0-6, 8-");
  handler(w, req);
  ASSERT_EQ(w.status(), 206);
  std::string type = w.sentHeader("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary="));
  std::string boundary = type.substr(type.find('=') + 1);
  std::string expected = "--" + boundary +
                         "\r\nContent-Range: bytes 0-6/14\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n"
                         "console\r\n--" +
                         boundary +
                         "\r\nContent-Range: bytes 8-13/14\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\n"
                         "log(1)\r\n--" +
                         boundary + "--\r\n";
  EXPECT_EQ(w.body(), expected);
  EXPECT_EQ(w.sentHeader("Content-Length"), std::to_string(expected.size()));
}

TEST(StaticFilesTree, WithoutIndexUnknownPathsAre404) {
  const EmbeddedFile tree[] = {{"static/other.txt", "x"}};
  auto handler = NewServer(storage::NewRequestStore(10), tree)->Handler();
  Answer a = get(handler, "GET", "/nothing");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, "404 page not found\n");
  EXPECT_EQ(get(handler, "GET", "/other.txt").body, "x");
}

TEST(StaticFilesTree, BuildWithoutStaticFolderEndsTheProcess) {
  const EmbeddedFile tree[] = {{"assets/app.js", "x"}};
  EXPECT_EXIT(NewServer(storage::NewRequestStore(10), tree), ::testing::ExitedWithCode(1),
              "failed to get static sub filesystem: ");
}

TEST(StaticFilesTree, BuiltInTreeServesTheApplicationPage) {
  Answer a = get(NewServer(storage::NewRequestStore(10))->Handler(), "GET", "/");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
  EXPECT_NE(a.body.find("<title>"), std::string::npos);
}

TEST(ContentType, ByExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"a/index.html", "text/html; charset=utf-8"},
      {"app.JS", "text/javascript; charset=utf-8"},
      {"x.css", "text/css; charset=utf-8"},
      {"f.woff2", "font/woff2"},
      {"i.ico", "image/x-icon"},
      {"d.json", "application/json"},
      {"noext", ""},
      {"dir.d/noext", ""},
  };
  for (auto& [name, type] : cases) EXPECT_EQ(contentTypeByExtension(name), type) << name;
}

}  // namespace
}  // namespace harrowbay::web
