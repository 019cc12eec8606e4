#include "engine/http2_upstream_client.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http2_server.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::engine {
namespace {

using namespace std::chrono_literals;

// Accepts on 127.0.0.1 and hands each connection to `serve` on a thread of its own.
class LoopbackServer {
 public:
  using Serve = std::function<void(std::unique_ptr<http::Conn>)>;

  explicit LoopbackServer(Serve serve) : serve_(std::move(serve)) {
    listener_ = http::listenOrFail();
    acceptor_ = std::thread([this] {
      while (auto conn = http::acceptNext(*listener_)) {
        std::lock_guard lock(mu_);
        ++connections_;
        open_.push_back(conn->nativeHandle());
        workers_.emplace_back([this, c = std::move(conn)]() mutable {
          serve_(std::move(c));
          std::lock_guard ended(mu_);
          ++ended_;
          endedChanged_.notify_all();
        });
      }
    });
  }

  ~LoopbackServer() {
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + path;
  }
  int connections() {
    std::lock_guard lock(mu_);
    return connections_;
  }
  // Whether `n` connections were over within a few seconds.
  bool waitEnded(int n) {
    std::unique_lock lock(mu_);
    return endedChanged_.wait_for(lock, 10s, [&] { return ended_ >= n; });
  }

 private:
  Serve serve_;
  std::unique_ptr<http::Listener> listener_;
  std::thread acceptor_;
  std::mutex mu_;
  int connections_ = 0;
  int ended_ = 0;
  std::condition_variable endedChanged_;
  std::vector<intptr_t> open_;
  std::vector<std::thread> workers_;
};

// An HTTP/2 server with prior knowledge, answering each stream with `handler`.
LoopbackServer::Serve http2Server(http::Handler handler, http::Http2ServerLimits limits = {}) {
  return
      [handler, limits](std::unique_ptr<http::Conn> conn) { http::serveHttp2(std::move(conn), "", handler, limits); };
}

struct RecordingSink final : http::UpstreamSink {
  int status = 0;
  http::Headers headers;
  std::string body;
  http::Headers trailers;
  std::mutex mu;
  std::condition_variable grew;

  bool onHead(int s, http::Headers& h) override {
    status = s;
    headers = h;
    return true;
  }
  bool onBody(std::string_view chunk) override {
    std::lock_guard lock(mu);
    body.append(chunk);
    grew.notify_all();
    return true;
  }
  bool onTrailers(const http::Headers& t) override {
    trailers = t;
    return true;
  }
  // Whether the body came to hold `text` within a few seconds.
  bool waitFor(const std::string& text) {
    std::unique_lock lock(mu);
    return grew.wait_for(lock, 10s, [&] { return body.find(text) != std::string::npos; });
  }
};

std::string readAll(http::BodyReader& body) {
  std::string out;
  char buf[4096];
  for (Result<std::size_t> n = std::size_t{0}; (n = body.read(buf, sizeof buf)).ok() && *n > 0;) out.append(buf, *n);
  return out;
}

http::Headers headersOf(std::initializer_list<http::Headers::Field> fields) {
  http::Headers out;
  for (const auto& [name, value] : fields) out.add(name, value);
  return out;
}

http::UpstreamResult get(Http2UpstreamClient& client, const std::string& url, RecordingSink& sink) {
  const http::Headers headers;
  http::UpstreamRequest request{"GET", url, &headers, nullptr, std::nullopt};
  return client.send(request, {}, sink);
}

TEST(Http2UpstreamClient, ConcurrentExchangesShareOneConnectionAndLaterOnesReuseIt) {
  constexpr int kExchanges = 40;
  std::mutex mu;
  std::condition_variable arrived;
  int inFlight = 0;
  LoopbackServer server(http2Server([&](http::ResponseWriter& w, http::Request& req) {
    {
      // Every stream is held until all are open, so they are open together.
      std::unique_lock lock(mu);
      ++inFlight;
      arrived.notify_all();
      arrived.wait_for(lock, 10s, [&] { return inFlight >= kExchanges; });
    }
    w.header().set("x-path", req.url.path);
    w.write("answer to " + req.url.path);
  }));
  Http2UpstreamClient client;
  std::vector<std::thread> threads;
  std::vector<RecordingSink> sinks(kExchanges);
  std::vector<http::UpstreamResult> results(kExchanges);
  for (int i = 0; i < kExchanges; ++i) {
    threads.emplace_back([&, i] { results[i] = get(client, server.url("/" + std::to_string(i)), sinks[i]); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kExchanges; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i].error) << results[i].error.text();
    EXPECT_EQ(sinks[i].status, 200);
    EXPECT_EQ(sinks[i].headers.get("x-path"), "/" + std::to_string(i));
    EXPECT_EQ(sinks[i].body, "answer to /" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 1);

  RecordingSink again;
  http::UpstreamResult reused = get(client, server.url("/again"), again);
  EXPECT_FALSE(reused.error);
  EXPECT_EQ(again.body, "answer to /again");
  EXPECT_EQ(reused.timings.dns, -1);
  EXPECT_EQ(reused.timings.connect, -1);
  EXPECT_EQ(server.connections(), 1);
}

TEST(Http2UpstreamClient, StreamsPastTheServersLimitGoOnNewConnections) {
  constexpr int kExchanges = 5;
  std::mutex mu;
  std::condition_variable arrived;
  int inFlight = 0;
  http::Http2ServerLimits limits;
  limits.concurrentStreams = 2;
  // Each stream is held until all are open: only a client that spreads them over connections
  // gets every answer.
  LoopbackServer server(http2Server(
      [&](http::ResponseWriter& w, http::Request&) {
        std::unique_lock lock(mu);
        ++inFlight;
        arrived.notify_all();
        if (arrived.wait_for(lock, 10s, [&] { return inFlight >= kExchanges; })) w.write("together");
      },
      limits));
  Http2UpstreamClient client;
  // The first connection's SETTINGS are known before the rest start.
  RecordingSink warmUp;
  ASSERT_FALSE(get(client, server.url("/"), warmUp).error);
  inFlight = 0;
  std::vector<std::thread> threads;
  std::vector<RecordingSink> sinks(kExchanges);
  for (int i = 0; i < kExchanges; ++i) threads.emplace_back([&, i] { get(client, server.url("/"), sinks[i]); });
  for (auto& t : threads) t.join();
  for (auto& sink : sinks) EXPECT_EQ(sink.body, "together");
  EXPECT_EQ(server.connections(), 3);
}

TEST(Http2UpstreamClient, AnIdleConnectionIsClosedAndTheNextExchangeOpensAnother) {
  LoopbackServer server(http2Server([](http::ResponseWriter& w, http::Request&) { w.write("ok"); }));
  Http2UpstreamClient client(nullptr, {.idleFor = 50ms, .prefaceWait = 10s});
  RecordingSink first;
  ASSERT_FALSE(get(client, server.url("/"), first).error);
  EXPECT_TRUE(server.waitEnded(1));
  RecordingSink second;
  http::UpstreamResult result = get(client, server.url("/"), second);
  EXPECT_FALSE(result.error) << result.error.text();
  EXPECT_EQ(second.body, "ok");
  EXPECT_EQ(server.connections(), 2);
}

TEST(Http2UpstreamClient, AKeptConnectionIsCheckedAgainstEachRequestsLoopCheck) {
  LoopbackServer server(http2Server([](http::ResponseWriter& w, http::Request&) { w.write("ok"); }));
  Http2UpstreamClient client;
  RecordingSink first;
  ASSERT_FALSE(get(client, server.url("/"), first).error);
  const http::LoopCheck refuseAll = [](const sockaddr*) { return true; };
  http::UpstreamSettings settings;
  settings.isOwnAddress = &refuseAll;
  const http::Headers headers;
  http::UpstreamRequest request{"GET", server.url("/"), &headers, nullptr, std::nullopt};
  RecordingSink second;
  http::UpstreamResult refused = client.send(request, settings, second);
  EXPECT_TRUE(refused.refusedAsLoop);
  EXPECT_TRUE(refused.error);
  EXPECT_FALSE(refused.headSeen);
  EXPECT_EQ(second.status, 0);
}

// Gives "ping", then waits until the answer echoed it before giving "pong" and the end: only a
// client that lets the answer down while the body goes up gets past the first piece.
class PingPongBody final : public http::BodyReader {
 public:
  explicit PingPongBody(RecordingSink& sink) : sink_(sink) {}
  Result<std::size_t> read(char* buf, std::size_t) override {
    std::string_view piece;
    switch (step_++) {
      case 0:
        piece = "ping";
        break;
      case 1:
        if (!sink_.waitFor("echo:ping")) return Error("the answer to the first piece never came");
        piece = "pong";
        break;
      default:
        return std::size_t{0};
    }
    std::copy(piece.begin(), piece.end(), buf);
    return piece.size();
  }

 private:
  RecordingSink& sink_;
  int step_ = 0;
};

TEST(Http2UpstreamClient, TheAnswerFlowsWhileTheBodyIsStillGoingUpAndEndsWithItsTrailers) {
  LoopbackServer server(http2Server([](http::ResponseWriter& w, http::Request& req) {
    w.header().set("content-type", "application/grpc");
    w.writeHeader(200);
    char buf[64];
    for (Result<std::size_t> n = std::size_t{0}; (n = req.body->read(buf, sizeof buf)).ok() && *n > 0;) {
      w.write("echo:" + std::string(buf, *n) + ";");
      w.flush();
    }
    w.trailer().set("grpc-status", "0");
    w.trailer().set("grpc-message", "fine");
  }));
  Http2UpstreamClient client;
  RecordingSink sink;
  PingPongBody body(sink);
  const http::Headers headers = headersOf({{"Content-Type", "application/grpc"}, {"TE", "trailers"}});
  http::UpstreamRequest request{"POST", server.url("/pkg.Svc/Chat"), &headers, &body, std::nullopt};
  http::UpstreamResult result = client.send(request, {}, sink);
  EXPECT_FALSE(result.error) << result.error.text();
  EXPECT_TRUE(result.headSeen);
  EXPECT_EQ(sink.body, "echo:ping;echo:pong;");
  EXPECT_EQ(sink.trailers.get("grpc-status"), "0");
  EXPECT_EQ(sink.trailers.get("grpc-message"), "fine");
  EXPECT_EQ(result.wireBodyBytes, sink.body.size());
}

TEST(Http2UpstreamClient, FieldsGoLowerCasedWithoutConnectionSpecificOnesAndBodiesWithTheirLength) {
  std::mutex mu;
  http::Headers seen;
  std::string seenBody;
  LoopbackServer server(http2Server([&](http::ResponseWriter& w, http::Request& req) {
    std::string body = readAll(*req.body);
    std::lock_guard lock(mu);
    seen = req.headers;
    seenBody = body;
    w.write("ok");
  }));
  Http2UpstreamClient client;
  RecordingSink sink;
  const http::Headers headers = headersOf({{"X-Mixed-Case", "1"},
                                           {"Connection", "keep-alive"},
                                           {"Keep-Alive", "5"},
                                           {"TE", "gzip"},
                                           {"Transfer-Encoding", "chunked"},
                                           {"Host", "ignored.test"}});
  auto body = http::bodyFromString("hello");
  http::UpstreamRequest request{"PUT", server.url("/p?q=1"), &headers, body.get(), 5};
  http::UpstreamSettings settings;
  settings.askGzip = true;
  http::UpstreamResult result = client.send(request, settings, sink);
  ASSERT_FALSE(result.error) << result.error.text();
  std::lock_guard lock(mu);
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.fields()) names.push_back(name + "=" + value);
  EXPECT_EQ(names, (std::vector<std::string>{"x-mixed-case=1", "user-agent=" + std::string(http::kDefaultUserAgent),
                                             "accept-encoding=gzip", "content-length=5"}));
  EXPECT_EQ(seenBody, "hello");
}

TEST(Http2UpstreamClient, ManyExchangesWithBodiesOnOneConnectionAllComplete) {
  constexpr int kExchanges = 40;
  // Past what is read ahead of the session, so each body also waits on its stream's window.
  const std::string payload(600 * 1024, 'b');
  LoopbackServer server(http2Server([](http::ResponseWriter& w, http::Request& req) {
    w.write(req.url.path + " took " + std::to_string(readAll(*req.body).size()));
  }));
  Http2UpstreamClient client;
  std::vector<std::thread> threads;
  std::vector<RecordingSink> sinks(kExchanges);
  std::vector<http::UpstreamResult> results(kExchanges);
  const http::Headers headers;
  for (int i = 0; i < kExchanges; ++i) {
    threads.emplace_back([&, i] {
      auto body = http::bodyFromString(payload);
      http::UpstreamRequest request{"POST", server.url("/" + std::to_string(i)), &headers, body.get(), payload.size()};
      results[i] = client.send(request, {}, sinks[i]);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kExchanges; ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i].error) << results[i].error.text();
    EXPECT_EQ(sinks[i].body, "/" + std::to_string(i) + " took " + std::to_string(payload.size()));
  }
  EXPECT_EQ(server.connections(), 1);
}

// Gives `piece` `times` times, then ends with `end`: an error, or the body's end when unset.
class RepeatingBody final : public http::BodyReader {
 public:
  RepeatingBody(std::string piece, int times, Error end) : piece_(std::move(piece)), times_(times), end_(end) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    if (given_ == times_) {
      if (end_) return end_;
      return std::size_t{0};
    }
    ++given_;
    const std::size_t take = std::min(n, piece_.size());
    std::copy_n(piece_.data(), take, buf);
    return take;
  }
  int given() const { return given_; }

 private:
  const std::string piece_;
  const int times_;
  const Error end_;
  std::atomic<int> given_ = 0;
};

TEST(Http2UpstreamClient, TheBodyStopsWhenItFailsOrItsStreamIsReset) {
  struct Case {
    const char* name;
    int pieces;
    Error end;
    bool serverReads;  // else it answers at once, then resets the stream
    std::string error;
    std::string answer;
  };
  // Bounded so that a body going on past its stream fails the test instead of running on.
  constexpr int kEndless = 64 * 1024;
  const Case cases[] = {
      {"a body failing midway", 3, Error("the client went away"), true, "request body: the client went away", ""},
      {"a reset while the body goes up", kEndless, Error(), false, "http2: the server reset the stream: INTERNAL_ERROR",
       "early"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(http2Server([c](http::ResponseWriter& w, http::Request& req) {
      if (c.serverReads) readAll(*req.body);
      w.write("early");
      w.flush();
      if (!c.serverReads) throw std::runtime_error("handler failed");
    }));
    Http2UpstreamClient client;
    RecordingSink sink;
    RepeatingBody body(std::string(1024, 'p'), c.pieces, c.end);
    const http::Headers headers;
    http::UpstreamResult result = client.send({"POST", server.url("/"), &headers, &body, std::nullopt}, {}, sink);
    EXPECT_EQ(result.error.text(), c.error);
    EXPECT_EQ(sink.body, c.answer);
    EXPECT_LT(body.given(), kEndless);
  }
}

TEST(Http2UpstreamClient, AStreamTheServerResetsEndsInAnError) {
  struct Case {
    const char* name;
    bool headFirst;
  };
  for (const Case c : {Case{"before the answer", false}, Case{"within the body", true}}) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(http2Server([c](http::ResponseWriter& w, http::Request&) {
      if (c.headFirst) {
        w.write("part");
        w.flush();
      }
      throw std::runtime_error("handler failed");
    }));
    Http2UpstreamClient client;
    RecordingSink sink;
    http::UpstreamResult result = get(client, server.url("/"), sink);
    EXPECT_EQ(result.headSeen, c.headFirst);
    EXPECT_NE(result.error.text().find("reset the stream"), std::string::npos) << result.error.text();
  }
}

TEST(Http2UpstreamClient, ATimeLimitCancelsAStalledStreamWhileItsConnectionServesTheNext) {
  struct Case {
    const char* name;
    bool headFirst;
  };
  for (const Case c : {Case{"before the answer", false}, Case{"within the body", true}}) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> resetSeen = false;
    LoopbackServer server(http2Server([&](http::ResponseWriter& w, http::Request& req) {
      if (req.url.path != "/stall") {
        w.write("ok");
        return;
      }
      if (c.headFirst) {
        w.write("part");
        w.flush();
      }
      for (int i = 0; i < 1000 && !w.clientGone(); ++i) std::this_thread::sleep_for(10ms);
      resetSeen = w.clientGone();
    }));
    Http2UpstreamClient client;
    const http::Headers headers;
    http::UpstreamSettings settings;
    settings.timeLimit = 300ms;
    RecordingSink stalled;
    http::UpstreamResult result =
        client.send({"GET", server.url("/stall"), &headers, nullptr, std::nullopt}, settings, stalled);
    EXPECT_EQ(result.error.text(), "exchange timed out after 300ms");
    EXPECT_EQ(result.headSeen, c.headFirst);

    RecordingSink next;
    http::UpstreamResult after =
        client.send({"GET", server.url("/next"), &headers, nullptr, std::nullopt}, settings, next);
    EXPECT_FALSE(after.error) << after.error.text();
    EXPECT_EQ(next.body, "ok");
    EXPECT_EQ(server.connections(), 1);
    for (int i = 0; i < 1000 && !resetSeen; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(resetSeen);
  }
}

// Speaks just enough HTTP/2 to take the client's preface, then sends SETTINGS and GOAWAY and
// leaves, as a server shutting down does.
void goAwayAtOnce(std::unique_ptr<http::Conn> conn) {
  std::string preface(24, '\0');
  std::size_t got = 0;
  while (got < preface.size()) {
    Result<std::size_t> n = conn->read(preface.data() + got, preface.size() - got);
    if (!n.ok() || *n == 0) return;
    got += *n;
  }
  const char settings[] = {0, 0, 0, 4, 0, 0, 0, 0, 0};
  const char goAway[] = {0, 0, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0b};  // last stream 0, ENHANCE_YOUR_CALM
  conn->writeAll(std::string_view(settings, sizeof settings));
  conn->writeAll(std::string_view(goAway, sizeof goAway));
  std::this_thread::sleep_for(200ms);
  conn->close();
}

TEST(Http2UpstreamClient, AServerGoingAwayBeforeTheAnswerIsAnErrorAfterAFewFreshConnections) {
  LoopbackServer server(goAwayAtOnce);
  Http2UpstreamClient client;
  RecordingSink sink;
  http::UpstreamResult result = get(client, server.url("/"), sink);
  EXPECT_FALSE(result.headSeen);
  EXPECT_NE(result.error.text().find("(GOAWAY)"), std::string::npos) << result.error.text();
  EXPECT_GE(server.connections(), 1);
  EXPECT_LE(server.connections(), 3);
}

// Records what reached it; answers 200 "h1".
class Http1Client final : public http::UpstreamClient {
 public:
  http::UpstreamResult send(const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
                            http::UpstreamSink& sink) override {
    urls.push_back(request.url);
    versions.push_back(settings.httpVersion);
    http::Headers headers;
    sink.onHead(200, headers);
    sink.onBody("h1");
    http::UpstreamResult result;
    result.headSeen = true;
    return result;
  }
  std::vector<std::string> urls;
  std::vector<http::HttpVersion> versions;
};

TEST(Http2UpstreamClient, AServerThatTurnsThePrefaceAwayGetsTheExchangeInHttp11FromThenOn) {
  LoopbackServer server([](std::unique_ptr<http::Conn> conn) {
    char buf[256];
    static_cast<void>(conn->read(buf, sizeof buf));
    conn->writeAll("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    conn->close();
  });
  auto http1 = std::make_shared<Http1Client>();
  Http2UpstreamClient client(http1);
  for (int i = 0; i < 2; ++i) {
    RecordingSink sink;
    http::UpstreamSettings settings;
    settings.httpVersion = http::HttpVersion::Http2PriorKnowledge;
    const http::Headers headers;
    http::UpstreamRequest request{"GET", server.url("/x"), &headers, nullptr, std::nullopt};
    http::UpstreamResult result = client.send(request, settings, sink);
    EXPECT_FALSE(result.error) << result.error.text();
    EXPECT_EQ(sink.body, "h1");
  }
  EXPECT_EQ(http1->versions, (std::vector<http::HttpVersion>{http::HttpVersion::Http1_1, http::HttpVersion::Http1_1}));
  EXPECT_EQ(server.connections(), 1);  // the second went there at once
}

}  // namespace
}  // namespace harrowbay::engine
