// The forward proxy's plain path with a scripted upstream client in place of the network.
#include "engine/forward_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "engine/http2_upstream_client.hpp"
#include "engine/scripted_upstream.hpp"
#include "http/local_address.hpp"
#include "http/memory_conn.hpp"
#include "support/recording_writer.hpp"

namespace harrowbay::engine {
namespace {

class ScriptedClient final : public http::UpstreamClient {
 public:
  using Answer = std::function<http::UpstreamResult(const http::UpstreamSettings&, http::UpstreamSink&)>;
  explicit ScriptedClient(Answer answer) : answer_(std::move(answer)) {}

  http::UpstreamResult send(const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
                            http::UpstreamSink& sink) override {
    method = request.method;
    url = request.url;
    fields = request.headers->fields();
    contentLength = request.contentLength;
    askGzip = settings.askGzip;
    versions.push_back(settings.httpVersion);
    hasBody = request.body != nullptr;
    if (takeBody && request.body) {
      char buf[256];
      for (Result<std::size_t> got = std::size_t{0}; (got = request.body->read(buf, sizeof buf)).ok() && *got > 0;) {
        body.append(buf, *got);
        if (onBodyPiece) onBodyPiece(std::string_view(buf, *got));
      }
    }
    return answer_(settings, sink);
  }

  std::string method, url;
  std::vector<http::Headers::Field> fields;
  std::optional<std::uint64_t> contentLength;
  bool askGzip = false;
  std::vector<http::HttpVersion> versions;  // of every exchange, in order
  bool hasBody = false;
  bool takeBody = false;  // read the request body before answering, as a server being sent it
  std::string body;
  std::function<void(std::string_view)> onBodyPiece;  // each piece as it is read, on the sending thread

 private:
  Answer answer_;
};

http::UpstreamResult answerOk(const http::UpstreamSettings&, http::UpstreamSink& sink) {
  http::UpstreamResult result;
  http::Headers headers;
  headers.add("Content-Length", "2");
  result.headSeen = true;
  sink.onHead(200, headers);
  sink.onBody("ok");
  return result;
}

std::shared_ptr<Proxy> proxyOver(const std::shared_ptr<ScriptedClient>& client,
                                 std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>()) {
  return std::make_shared<Proxy>([](const std::string&) { return Error("unused"); }, std::move(recorder), client);
}

// What an HTTP/1.1 client got for `request` through `proxy`.
std::string served(const std::shared_ptr<Proxy>& proxy, const std::string& request) {
  auto state = std::make_shared<http::MemoryConnState>();
  http::ServerStream stream(std::make_unique<http::MemoryConn>(request, 4096, state));
  http::serveStream(stream, proxy->Handler());
  return state->output;
}

// What the client got for `request` through a proxy whose upstream is `client`.
std::string proxied(const std::string& request, const std::shared_ptr<ScriptedClient>& client, int ownPort = 0) {
  auto proxy = proxyOver(client);
  if (ownPort) proxy->addOwnPort(ownPort);
  return served(proxy, request);
}

using harrowbay::testing::RecordingWriter;

// A request as the HTTP/2 server makes it: lower-case fields, no Host, the authority in the URL.
http::Request http2Request(const std::string& method, const std::string& url,
                           std::initializer_list<http::Headers::Field> fields, std::string body = "") {
  http::Request req;
  req.method = method;
  req.url = http::parseUrl(url).value();
  req.target = req.url.requestUri();
  req.host = req.url.host;
  req.version = 20;
  req.remoteAddr = "127.0.0.1:40000";
  for (const auto& [name, value] : fields) req.headers.add(name, value);
  req.body = http::bodyFromString(std::move(body));
  return req;
}

TEST(ForwardProxy, HandsTheRequestUpstreamLessItsHopByHopFields) {
  struct Case {
    const char* name;
    std::string request;
    bool askGzip;
    std::optional<std::uint64_t> contentLength;
  };
  const Case cases[] = {
      {"GET",
       "GET http://example.test/x?y HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\nProxy-Connection: keep-alive\r\n"
       "Accept-Encoding: br\r\nConnection: close\r\nX-B: 2\r\n\r\n",
       true, std::nullopt},
      {"range",
       "GET http://example.test/x?y HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\nRange: bytes=0-1\r\nX-B: 2\r\n\r\n",
       false, std::nullopt},
      {"HEAD", "HEAD http://example.test/x?y HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\nX-B: 2\r\n\r\n", false,
       std::nullopt},
      {"POST without a body", "POST http://example.test/x?y HTTP/1.1\r\nHost: example.test\r\nX-A: 1\r\nX-B: 2\r\n\r\n",
       true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = std::make_shared<ScriptedClient>(answerOk);
    std::string got = proxied(c.request, client);
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
    EXPECT_EQ(client->url, "http://example.test/x?y");
    std::vector<std::string> names;
    for (const auto& [name, value] : client->fields) {
      if (name != "Range") names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"X-A", "X-B"}));
    EXPECT_EQ(client->askGzip, c.askGzip);
    EXPECT_EQ(client->contentLength, c.contentLength);
  }
}

TEST(ForwardProxy, AnHttp2RequestGoesUpstreamInHttp2WithItsFieldsAndStreamedBody) {
  struct Case {
    const char* method;
    const char* url;
    http::HttpVersion version;
    bool body;  // streamed, of no declared length
  };
  const Case cases[] = {
      {"POST", "https://grpc.test/pkg.Svc/Call", http::HttpVersion::Http2OverTls, true},
      {"POST", "http://grpc.test:50051/pkg.Svc/Call", http::HttpVersion::Http2PriorKnowledge, true},
      {"GET", "https://example.test/x", http::HttpVersion::Http2OverTls, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto client = std::make_shared<ScriptedClient>(answerOk);
    client->takeBody = true;
    http::Request req =
        http2Request(c.method, c.url, {{"content-type", "application/grpc"}, {"te", "trailers"}, {"x-a", "1"}},
                     c.body ? std::string("\0\0\0\0\x02hi", 7) : "");
    RecordingWriter w;
    proxyOver(client)->Handler()(w, req);
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(client->versions, std::vector<http::HttpVersion>{c.version});
    EXPECT_EQ(client->url, c.url);
    EXPECT_EQ(client->fields, (std::vector<http::Headers::Field>{
                                  {"content-type", "application/grpc"}, {"te", "trailers"}, {"x-a", "1"}}));
    EXPECT_EQ(client->hasBody, c.body);
    EXPECT_EQ(client->contentLength, std::nullopt);
    EXPECT_EQ(client->body, c.body ? std::string("\0\0\0\0\x02hi", 7) : "");
  }
  // An HTTP/1.1 client's request stays HTTP/1.1.
  auto client = std::make_shared<ScriptedClient>(answerOk);
  proxied("GET https://example.test/x HTTP/1.1\r\nHost: example.test\r\n\r\n", client);
  EXPECT_EQ(client->versions, std::vector<http::HttpVersion>{http::HttpVersion::Http1_1});
}

// Hands out the pieces the test releases, one per read, and waits for the next: a client that
// waits for an answer before it sends more.
class GatedBody final : public http::BodyReader {
 public:
  void release(std::string piece) {
    std::lock_guard lock(mu_);
    pieces_.push_back(std::move(piece));
    cv_.notify_all();
  }
  void end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !pieces_.empty() || ended_; });
    if (pieces_.empty()) return std::size_t{0};
    std::string& piece = pieces_.front();
    const std::size_t count = std::min(n, piece.size());
    std::copy_n(piece.data(), count, buf);
    piece.erase(0, count);
    if (piece.empty()) pieces_.pop_front();
    return count;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> pieces_;
  bool ended_ = false;
};

TEST(ForwardProxy, AStreamedHttp2BodyGoesUpstreamAsTheClientSendsItAndIsRecorded) {
  auto client = std::make_shared<ScriptedClient>(answerOk);
  client->takeBody = true;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> arrived;
  client->onBodyPiece = [&](std::string_view piece) {
    std::lock_guard lock(mu);
    arrived.emplace_back(piece);
    cv.notify_all();
  };
  storage::RecordPtr recorded;
  auto recorder = std::make_shared<Recorder>();
  recorder->OnResponse = [&recorded](const storage::RecordPtr& r) { recorded = r; };
  auto proxy = proxyOver(client, recorder);

  http::Request req =
      http2Request("POST", "http://grpc.test:50051/pkg.Svc/Chat", {{"content-type", "application/grpc"}});
  auto gated = std::make_unique<GatedBody>();
  GatedBody& body = *gated;
  req.body = std::move(gated);
  body.release("first");
  RecordingWriter w;
  std::thread handler([&] { proxy->Handler()(w, req); });
  {
    std::unique_lock lock(mu);
    // Only a safety net: a proxy that waits for the whole body would otherwise hang the test.
    const bool firstArrived = cv.wait_for(lock, std::chrono::seconds(30), [&] { return !arrived.empty(); });
    if (!firstArrived) body.end();
    EXPECT_TRUE(firstArrived) << "the upstream got nothing before the client sent more";
    EXPECT_EQ(arrived, std::vector<std::string>{"first"});
  }
  body.release("second");
  body.end();
  handler.join();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(client->body, "firstsecond");
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->requestBody(*recorded->response()), "firstsecond");
  EXPECT_EQ(recorded->requestBodyBytes().Wire, 11u);
  std::string full, summary;
  storage::appendRecordJson(full, *recorded);
  storage::appendRecordSummaryJson(summary, *recorded);
  EXPECT_NE(full.find(R"("request_body":"firstsecond","status_code":200,)"), std::string::npos) << full;
  EXPECT_NE(summary.find(R"("request_body_size":11,"response_body_size":2,)"), std::string::npos) << summary;
}

http::UpstreamResult http2OnlyServer(const http::UpstreamSettings& settings, http::UpstreamSink& sink) {
  if (settings.httpVersion != http::HttpVersion::Http1_1) return answerOk(settings, sink);
  http::UpstreamResult r;
  r.http2Only = true;
  r.error = Error("malformed HTTP response: bad version");
  return r;
}

TEST(ForwardProxy, AnHttp2OnlyServerGetsTheRequestAgainInHttp2AndLaterOnesAtOnce) {
  struct Case {
    const char* origin;
    http::HttpVersion http2;
  };
  const Case cases[] = {{"http://h2.test:8080", http::HttpVersion::Http2PriorKnowledge},
                        {"https://h2.test", http::HttpVersion::Http2OverTls}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin);
    auto client = std::make_shared<ScriptedClient>(http2OnlyServer);
    auto proxy = proxyOver(client);
    const std::string get = std::string("GET ") + c.origin + "/a HTTP/1.1\r\nHost: h2.test\r\n\r\n";
    EXPECT_TRUE(served(proxy, get).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(client->versions, (std::vector<http::HttpVersion>{http::HttpVersion::Http1_1, c.http2}));

    client->versions.clear();
    EXPECT_TRUE(served(proxy, get).starts_with("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(client->versions, std::vector<http::HttpVersion>{c.http2});

    client->versions.clear();
    served(proxy, "GET http://other.test/ HTTP/1.1\r\nHost: other.test\r\n\r\n");
    EXPECT_EQ(client->versions.front(), http::HttpVersion::Http1_1);
  }
}

// A server that gives HTTP/2 exchanges no answer at all and HTTP/1.1 ones what `http11` says.
ScriptedClient::Answer unansweredInHttp2(ScriptedClient::Answer http11) {
  return [http11](const http::UpstreamSettings& settings, http::UpstreamSink& sink) {
    if (settings.httpVersion == http::HttpVersion::Http1_1) return http11(settings, sink);
    http::UpstreamResult r;
    r.error = Error("Empty reply from server");
    return r;
  };
}

TEST(ForwardProxy, AnHttp2RequestToAPlainServerThatTurnsThePrefaceAwayGoesInHttp11WithItsWholeBody) {
  // An HTTP/1.1 server: the preface reads as a request it cannot serve.
  testing::ScriptedUpstream server([](const std::string&, int, int) {
    return testing::ScriptedReply{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", true};
  });
  auto http1 = std::make_shared<ScriptedClient>(answerOk);
  http1->takeBody = true;
  auto proxy = std::make_shared<Proxy>(
      [](const std::string&) { return Error("unused"); }, std::make_shared<Recorder>(), http1,
      ProxyOptions{.preferHttp2 = false, .http2Upstream = std::make_shared<Http2UpstreamClient>(http1)});
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
  http::Request post = http2Request("POST", url, {}, "abc");
  RecordingWriter w;
  proxy->Handler()(w, post);
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(http1->versions, std::vector<http::HttpVersion>{http::HttpVersion::Http1_1});
  EXPECT_EQ(http1->body, "abc");
  EXPECT_EQ(server.connections(), 1);
}

TEST(ForwardProxy, AServerThatFailsInHttp2TooIsNotRememberedAsSpeakingIt) {
  auto client = std::make_shared<ScriptedClient>(unansweredInHttp2(http2OnlyServer));
  auto proxy = proxyOver(client);
  const std::string get = "GET https://flaky.test/ HTTP/1.1\r\nHost: flaky.test\r\n\r\n";
  for (int i = 0; i < 2; ++i) EXPECT_TRUE(served(proxy, get).starts_with("HTTP/1.1 500 "));
  EXPECT_EQ(client->versions,
            (std::vector<http::HttpVersion>{http::HttpVersion::Http1_1, http::HttpVersion::Http2OverTls,
                                            http::HttpVersion::Http1_1, http::HttpVersion::Http2OverTls}));
}

TEST(ForwardProxy, AnHttp2OnlyServerThatTookPartOfTheBodyIsNotAskedAgainButRemembered) {
  auto client = std::make_shared<ScriptedClient>(http2OnlyServer);
  client->takeBody = true;
  auto proxy = proxyOver(client);
  const std::string post = "POST http://h2.test/ HTTP/1.1\r\nHost: h2.test\r\nContent-Length: 3\r\n\r\nabc";
  const std::string got = served(proxy, post);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 502 Bad Gateway\r\n")) << got;
  EXPECT_NE(got.find("speaks only HTTP/2"), std::string::npos) << got;
  EXPECT_EQ(client->versions, std::vector<http::HttpVersion>{http::HttpVersion::Http1_1});

  client->versions.clear();
  client->body.clear();
  EXPECT_TRUE(served(proxy, post).starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(client->versions, std::vector<http::HttpVersion>{http::HttpVersion::Http2PriorKnowledge});
  EXPECT_EQ(client->body, "abc");
}

TEST(ForwardProxy, TrailersReachTheClientAndTheRecord) {
  auto client = std::make_shared<ScriptedClient>([](const http::UpstreamSettings&, http::UpstreamSink& sink) {
    http::UpstreamResult result;
    http::Headers head, trailers;
    head.add("content-type", "application/grpc");
    trailers.add("grpc-status", "5");
    trailers.add("grpc-message", "not found");
    result.headSeen = true;
    sink.onHead(200, head);
    sink.onBody(std::string("\0\0\0\0\0", 5));
    sink.onTrailers(trailers);
    return result;
  });
  storage::RecordPtr recorded;
  auto recorder = std::make_shared<Recorder>();
  recorder->OnResponse = [&recorded](const storage::RecordPtr& r) { recorded = r; };
  auto proxy = proxyOver(client, recorder);

  const std::string got = served(proxy, "GET http://grpc.test/ HTTP/1.1\r\nHost: grpc.test\r\n\r\n");
  EXPECT_NE(got.find("\r\n0\r\nGrpc-Status: 5\r\nGrpc-Message: not found\r\n\r\n"), std::string::npos) << got;
  ASSERT_TRUE(recorded);
  const storage::HeaderMap expected{
      {"Content-Type", {"application/grpc"}}, {"Grpc-Message", {"not found"}}, {"Grpc-Status", {"5"}}};
  EXPECT_EQ(recorded->response()->ResponseHeaders, expected);
  EXPECT_EQ(recorded->HTTPVersion, "HTTP/1.1");

  // The same answer to an HTTP/2 stream: its writer carries the trailers.
  recorded.reset();
  http::Request req = http2Request("POST", "http://grpc.test/pkg.Svc/Call", {{"te", "trailers"}});
  RecordingWriter w;
  proxy->Handler()(w, req);
  EXPECT_EQ(w.trailers.fields(),
            (std::vector<http::Headers::Field>{{"grpc-status", "5"}, {"grpc-message", "not found"}}));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(recorded->response()->ResponseHeaders, expected);
  EXPECT_EQ(recorded->HTTPVersion, "HTTP/2.0");
}

TEST(ForwardProxy, UpstreamFailuresAreAnsweredByTheirKind) {
  constexpr int kOwnPort = 8899;
  struct Case {
    const char* name;
    ScriptedClient::Answer answer;
    std::string statusLine;
    std::string text;  // in the answer's body
  };
  const Case cases[] = {
      {"malformed answer",
       [](const http::UpstreamSettings&, http::UpstreamSink&) {
         http::UpstreamResult r;
         r.malformedAnswer = true;
         r.error = Error("upstream sent conflicting or invalid Content-Length values");
         return r;
       },
       "HTTP/1.1 502 Bad Gateway", "Content-Length values"},
      {"this machine, for a client on another",
       [](const http::UpstreamSettings& settings, http::UpstreamSink&) {
         boost::asio::ip::tcp::endpoint own(boost::asio::ip::make_address("127.0.0.1"), kOwnPort);
         http::UpstreamResult r;
         r.refusedAsLoop = (*settings.isOwnAddress)(own.data());
         r.error = Error("refused");
         return r;
       },
       "HTTP/1.1 403 Forbidden", "this machine's own addresses"},
      {"no answer",
       [](const http::UpstreamSettings&, http::UpstreamSink&) {
         http::UpstreamResult r;
         r.error = Error("dial tcp example.test:80: lookup: Host not found");
         return r;
       },
       "HTTP/1.1 500 Internal Server Error", "example.test"},
  };
  // The memory connection's peer is a documentation address, which no machine has; Wine lets any
  // address be bound, so there this machine seems to have it and the client counts as local.
  const bool peerIsRemote = !http::isLocalPeer(http::MemoryConn("", 0, nullptr).remoteAddr());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.statusLine.ends_with("403 Forbidden") && !peerIsRemote) continue;
    auto client = std::make_shared<ScriptedClient>(c.answer);
    std::string got = proxied("GET http://example.test/x HTTP/1.1\r\nHost: example.test\r\n\r\n", client, kOwnPort);
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got;
    EXPECT_NE(got.find(c.text), std::string::npos) << got;
  }
}

}  // namespace
}  // namespace harrowbay::engine
