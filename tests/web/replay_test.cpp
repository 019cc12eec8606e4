#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "fake_writer.hpp"
#include "local_upstream.hpp"
#include "capture/capture.hpp"
#include "http/own_addresses.hpp"
#include "web/server.hpp"

namespace harrowbay::web {
namespace {

using testing::FakeWriter;
using testing::LocalUpstream;
using testing::makeRequest;

struct Reply {
  int status;
  std::string contentType;
  boost::json::value json;
  std::string text;
};

class Replay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { upstream = new LocalUpstream(); }
  static void TearDownTestSuite() { delete upstream; }
  static LocalUpstream* upstream;

  std::shared_ptr<Server> server = NewServer(storage::NewRequestStore(10));
  http::Handler handler = server->Handler();

  Reply resend(const std::string& body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeWriter w;
    auto req = makeRequest("POST", "/api/resend", body);
    for (auto& [k, v] : headers) req.headers.add(k, v);
    handler(w, req);
    Reply r{w.status(), w.sentHeader("Content-Type"), nullptr, w.body()};
    if (r.contentType == "application/json") r.json = boost::json::parse(r.text);
    return r;
  }
  Reply resendTo(const std::string& path, boost::json::object extra = {}) {
    extra["url"] = upstream->url(path);
    return resend(boost::json::serialize(extra));
  }
  static std::string bodyOf(const Reply& r) { return std::string(r.json.at("response_body").as_string()); }
};
LocalUpstream* Replay::upstream = nullptr;

TEST_F(Replay, TargetStatusIsReportedNotPassedOn) {
  Reply r = resendTo("/status/404");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.json.at("status_code").as_int64(), 404);
  EXPECT_EQ(r.json.at("status_text").as_string(), "404 Not Found");
  EXPECT_EQ(bodyOf(r), "missing");
  EXPECT_TRUE(r.json.at("response_headers").at("Content-Length").is_array());
  EXPECT_GE(r.json.at("duration_ms").as_int64(), 0);
  // Keys in the order the console reads them.
  EXPECT_TRUE(r.text.starts_with("{\"status_code\":404,\"status_text\":\"404 Not Found\",\"response_headers\":{"));
}

TEST_F(Replay, RedirectsFollowTheMethodRules) {
  EXPECT_EQ(bodyOf(resendTo("/redirect/10")), "arrived");
  Reply tooMany = resendTo("/redirect/11");
  EXPECT_EQ(tooMany.status, 502);
  EXPECT_NE(std::string(tooMany.json.at("error").as_string()).find("stopped after 10 redirects"), std::string::npos);

  struct {
    std::string path, method, expectedStart;
  } cases[] = {
      {"/307", "POST", "POST\n"},
      {"/303", "POST", "GET\n"},
      {"/301", "PUT", "GET\n"},
      {"/echo", "DELETE", "DELETE\n"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string body = bodyOf(resendTo(c.path, {{"method", c.method}, {"body", "payload"}}));
    EXPECT_TRUE(body.starts_with(c.expectedStart)) << body;
    bool keepsBody = c.expectedStart != "GET\n";
    EXPECT_EQ(body.ends_with("\npayload"), keepsBody) << body;
  }
}

TEST_F(Replay, HeadersAreCanonicalOneValuePerName) {
  std::string body = bodyOf(resendTo("/echo", {{"headers",
                                                {{"x-test-header", "v"},
                                                 {"x-dup", "1"},
                                                 {"X-DUP", "2"},
                                                 {"host", "evil.example"},
                                                 {"content-length", "99"}}}}));
  EXPECT_NE(body.find("\nX-Test-Header: v\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("x-test-header"), std::string::npos);
  auto dup = body.find("X-Dup: ");
  ASSERT_NE(dup, std::string::npos);
  EXPECT_EQ(body.find("X-Dup: ", dup + 1), std::string::npos);
  // Host and framing come from the URL and the body, not from the call's headers.
  EXPECT_EQ(body.find("evil.example"), std::string::npos);
  EXPECT_EQ(body.find("99"), std::string::npos);
}

TEST_F(Replay, DefaultsToGetWithoutBodyAndAsksForGzip) {
  std::string echo = bodyOf(resendTo("/echo", {{"body", ""}}));
  EXPECT_TRUE(echo.starts_with("GET\n")) << echo;
  EXPECT_EQ(echo.find("Content-Length"), std::string::npos) << echo;
  EXPECT_NE(echo.find("Accept-Encoding: gzip"), std::string::npos) << echo;

  Reply zipped = resendTo("/gzip");
  EXPECT_EQ(bodyOf(zipped), "hello gzip");
  EXPECT_FALSE(zipped.json.at("response_headers").as_object().contains("Content-Encoding"));
  EXPECT_FALSE(zipped.json.at("response_headers").as_object().contains("Content-Length"));

  // A caller that names an encoding or a range gets the answer as it comes.
  EXPECT_EQ(bodyOf(resendTo("/gzip", {{"headers", {{"Range", "bytes=0-"}}}})), "plain");
  EXPECT_EQ(bodyOf(resendTo("/gzip", {{"headers", {{"accept-encoding", "br"}}}})), "plain");
}

TEST_F(Replay, OddAnswersAreReportedAsTheServerGaveThem) {
  struct {
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      // A gzip label on an answer without body is no cut-short stream.
      {"/empty-gzip/200", 200, ""},
      {"/empty-gzip/304", 304, ""},
      // The path goes out as written, dot segments included.
      {"/dots/../as-sent", 200, "path as sent"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = resendTo(c.path);
    ASSERT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(r.json.at("status_code").as_int64(), c.status);
    EXPECT_EQ(bodyOf(r), c.body);
  }
}

TEST_F(Replay, CallErrors) {
  struct {
    std::string body;
    int status;
    std::string errorStart;
  } cases[] = {
      {"", 400, "Invalid JSON: "},
      {"{", 400, "Invalid JSON: "},
      {"[1]", 400, "Invalid JSON: "},
      {"{\"url\":5}", 400, "Invalid JSON: "},
      {"{\"url\":\"\"}", 400, "url is required"},
      {"{\"method\":\"GET\"}", 400, "url is required"},
      {"{\"URL\":\"" + upstream->url("/status/404") + "\",\"method\":\"BAD METHOD\"}", 400,
       "Invalid request: net/http: invalid method \"BAD METHOD\""},
      {"{\"url\":\"http://[::1\"}", 400, "Invalid request: parse "},
      {"{\"url\":\"example.com/x\"}", 502, "Get \"example.com/x\": unsupported protocol scheme \"\""},
      {"{\"url\":\"file:///etc/passwd\"}", 502, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"{\"url\":\"http://127.0.0.1:1/\"}", 502, "Get \"http://127.0.0.1:1/\": "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = resend(c.body);
    EXPECT_EQ(r.status, c.status);
    ASSERT_TRUE(r.json.is_object()) << r.text;
    EXPECT_TRUE(std::string(r.json.at("error").as_string()).starts_with(c.errorStart)) << r.text;
  }
}

TEST_F(Replay, HeadersThatWouldAddLinesAreRefused) {
  struct {
    std::string name, value;
    std::string error;  // "" when the replay goes out
  } cases[] = {
      {"X-A", "v\r\nX-Injected: 1", "Invalid request: invalid header field value for \"X-A\""},
      {"X-A", "v\r\n\r\nGET /second HTTP/1.1", "Invalid request: invalid header field value for \"X-A\""},
      {"X-A", "v\nX-Injected: 1", "Invalid request: invalid header field value for \"X-A\""},
      {"X-A", "v\rX-Injected: 1", "Invalid request: invalid header field value for \"X-A\""},
      {"X-A", std::string("v\0w", 3), "Invalid request: invalid header field value for \"X-A\""},
      {"X-B\r\nX-Injected", "w", "Invalid request: invalid header field name \"X-B\\r\\nX-Injected\""},
      {"X-B: injected\r\nX-C", "w", "Invalid request: invalid header field name \"X-B: injected\\r\\nX-C\""},
      {"X-B:", "w", "Invalid request: invalid header field name \"X-B:\""},
      {"X B", "w", "Invalid request: invalid header field name \"X B\""},
      {"", "w", "Invalid request: invalid header field name \"\""},
      {"X-Tab", "a\tb", ""},
      {"X-Text", "caf\xc3\xa9 \"quoted\"; q=1", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = resendTo("/echo", {{"headers", {{c.name, c.value}}}});
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 200) << r.text;
      EXPECT_NE(bodyOf(r).find("\n" + http::canonicalHeaderKey(c.name) + ": " + c.value + "\n"), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.status, 400);
    ASSERT_TRUE(r.json.is_object()) << r.text;
    EXPECT_EQ(r.json.at("error").as_string(), c.error);
  }
}

TEST_F(Replay, AnswerIsKeptToWhatARecordKeeps) {
  const std::string cut = std::string(capture::kBodyLimit, 'a') + std::string(capture::kResponseCutMarker);
  struct {
    std::string path, body;
  } cases[] = {
      {"/bytes/" + std::to_string(capture::kBodyLimit), std::string(capture::kBodyLimit, 'a')},
      {"/bytes/" + std::to_string(capture::kBodyLimit + 1), cut},
      {"/many", cut},
      {"/many-gzip", cut},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    Reply r = resendTo(c.path);
    ASSERT_EQ(r.status, 200) << r.text.substr(0, 200);
    EXPECT_EQ(r.json.at("status_code").as_int64(), 200);
    EXPECT_TRUE(bodyOf(r) == c.body) << bodyOf(r).size();
  }
}

TEST_F(Replay, StopsReadingOnceTheAnswerIsCut) {
  LocalUpstream::manySent = 0;
  ASSERT_EQ(resendTo("/many").status, 200);
  for (int i = 0; i < 500 && LocalUpstream::manySent == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // 64 MiB were on offer; the socket buffers hold a few at most.
  EXPECT_GT(LocalUpstream::manySent, 0);
  EXPECT_LT(LocalUpstream::manySent, 1024);
}

TEST_F(Replay, NeverReachesOurOwnPorts) {
  LocalUpstream ours;  // stands in for this program's listener
  auto own = std::make_shared<http::OwnAddresses>();
  own->addPort(ours.port());
  server->api->refuseOwnAddresses([own](const sockaddr* a) { return own->contains(a); });

  for (std::string url : {ours.url("/echo"), upstream->url("/to?" + ours.url("/echo")),
                          upstream->url("/to?" + ours.url("/echo", "localhost"))}) {
    SCOPED_TRACE(url);
    Reply r = resend(boost::json::serialize(boost::json::object{{"url", url}, {"method", "DELETE"}}));
    EXPECT_EQ(r.status, 508);
    ASSERT_TRUE(r.json.is_object()) << r.text;
    EXPECT_NE(std::string(r.json.at("error").as_string()).find("loop detected"), std::string::npos) << r.text;
  }
  // Other sites on the same machine are still fine.
  EXPECT_EQ(resendTo("/status/404").status, 200);
}

TEST_F(Replay, KeysMatchWithoutCaseAndTrailingTextIsIgnored) {
  Reply r = resend("{\"Url\":\"" + upstream->url("/echo") + "\",\"METHOD\":\"PUT\"} trailing");
  EXPECT_TRUE(bodyOf(r).starts_with("PUT\n"));
}

TEST_F(Replay, OnlyTheConsolesOwnPageMayCall) {
  std::string call = "{\"url\":\"" + upstream->url("/echo") + "\"}";
  EXPECT_EQ(resend(call, {{"Origin", "http://localhost:8080"}}).status, 200);
  for (std::string origin : {"http://evil.example", "null", "http://localhost:9999", "https://localhost:8080"}) {
    Reply r = resend(call, {{"Origin", origin}});
    EXPECT_EQ(r.status, 403) << origin;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace harrowbay::web
