#include "http/http2_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http/http2_test_client.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::http {
namespace {

using namespace std::chrono_literals;

// Lets a test hold handlers until it says so; a wait gives up after 10 s so a fault fails the
// test instead of hanging it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  bool reached(int count) {
    std::lock_guard lock(mutex_);
    return count_ >= count;
  }
  bool wait(int count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

std::string readAll(Request& req, bool& failed) {
  std::string body;
  char buf[7000];
  Result<std::size_t> n = std::size_t{0};
  while ((n = req.body->read(buf, sizeof buf)).ok() && *n > 0) body.append(buf, *n);
  failed = !n.ok();
  return body;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i * 7 % 26);
  return s;
}

std::string field(const Fields& fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return v;
  }
  return "<none>";
}

class Http2ServerTest : public ::testing::Test {
 protected:
  void start(Handler handler, Http2ServerLimits limits = {}, std::string alreadyRead = {}) {
    listener_ = listenOrFail();
    ASSERT_NE(listener_, nullptr);
    handler_ = std::move(handler);
    served_ = std::async(std::launch::async, [this, limits, alreadyRead] {
      if (auto conn = acceptNext(*listener_)) serveHttp2(std::move(conn), alreadyRead, handler_, limits);
    });
  }
  int port() const { return listener_->port(); }
  bool serverReturned() { return served_.wait_for(10s) == std::future_status::ready; }

  std::unique_ptr<Listener> listener_;
  Handler handler_;
  std::future<void> served_;
};

TEST_F(Http2ServerTest, ConcurrentStreamsEachGetTheirAnswer) {
  Gate arrived;
  std::mutex seenMutex;
  std::map<std::string, std::string> seen;
  start([&](ResponseWriter& w, Request& req) {
    arrived.open();
    // Every handler waits for all five: they only meet if they run at once.
    if (!arrived.wait(5)) return;
    bool failed = false;
    std::string body = readAll(req, failed);
    if (req.target.starts_with("/request")) {
      std::lock_guard lock(seenMutex);
      seen["method"] = req.method;
      seen["url"] = req.url.str();
      seen["host"] = req.host;
      seen["version"] = std::to_string(req.version);
      seen["cookie"] = req.headers.get("Cookie");
      seen["accept"] = req.headers.get("Accept");
      seen["pseudo"] = req.headers.has(":path") ? "listed" : "absent";
      seen["length"] = req.contentLength ? std::to_string(*req.contentLength) : "none";
      seen["remote"] = req.remoteAddr.starts_with("127.0.0.1:") ? "peer" : req.remoteAddr;
      seen["body"] = body;
      w.write("ok");
    } else if (req.target == "/fields") {
      for (const char* name : {"Connection", "Keep-Alive", "Proxy-Connection", "Transfer-Encoding", "Upgrade"}) {
        w.header().set(name, "x");
      }
      w.header().set("TE", "gzip");
      w.header().set("X-Custom", "kept");
      w.write("x");
    } else if (req.target == "/no-content") {
      w.writeHeader(204);
      w.write("dropped");
    } else if (req.target == "/head") {
      w.header().set("Content-Length", "5");
      w.write("hello");
    }
  });
  Http2TestClient client(port());
  std::string body = "abc";
  std::int32_t request =
      client.request("POST", "/request?q=1",
                     {{"cookie", "a=1"}, {"accept", "*/*"}, {"cookie", "b=2"}, {"content-length", "3"}}, &body);
  std::int32_t silent = client.request("GET", "/silent");
  std::int32_t fields = client.request("GET", "/fields");
  std::int32_t noContent = client.request("GET", "/no-content");
  std::int32_t head = client.request("HEAD", "/head");
  ASSERT_TRUE(client.pump([&] {
    return client.closed(request) && client.closed(silent) && client.closed(fields) && client.closed(noContent) &&
           client.closed(head);
  }));

  EXPECT_EQ(client.answer(request).status, 200);
  EXPECT_EQ(client.answer(request).body, "ok");
  std::map<std::string, std::string> expected = {{"method", "POST"},       {"url", "https://example.test/request?q=1"},
                                                 {"host", "example.test"}, {"version", "20"},
                                                 {"cookie", "a=1; b=2"},   {"accept", "*/*"},
                                                 {"pseudo", "absent"},     {"length", "3"},
                                                 {"remote", "peer"},       {"body", "abc"}};
  EXPECT_EQ(seen, expected);

  // A handler that writes nothing still answers.
  EXPECT_EQ(client.answer(silent).status, 200);
  EXPECT_EQ(client.answer(silent).body, "");
  EXPECT_EQ(client.answer(silent).errorCode, 0u);

  const Http2Answer& f = client.answer(fields);
  EXPECT_EQ(field(f.headers, "x-custom"), "kept");
  for (const char* name : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te"}) {
    EXPECT_EQ(field(f.headers, name), "<none>") << name;
  }
  EXPECT_EQ(client.answer(noContent).status, 204);
  EXPECT_EQ(client.answer(noContent).body, "");
  EXPECT_EQ(client.answer(head).status, 200);
  EXPECT_EQ(field(client.answer(head).headers, "content-length"), "5");
  EXPECT_EQ(client.answer(head).body, "");
  client.close();
  EXPECT_TRUE(serverReturned());
}

TEST_F(Http2ServerTest, BodiesGoBothWaysPastEveryWindowWithTrailers) {
  std::atomic<std::uint64_t> declared{0};
  start([&](ResponseWriter& w, Request& req) {
    declared = req.contentLength.value_or(0);
    bool failed = false;
    std::string body = readAll(req, failed);
    w.header().set("Content-Type", "application/octet-stream");
    w.trailer().set("Grpc-Status", "0");
    w.trailer().set("X-Length", std::to_string(body.size()));
    // Written in pieces bigger than the outbound bound, so writes have to wait their turn.
    for (std::size_t at = 0; at < body.size(); at += 300 * 1024) w.write(std::string_view(body).substr(at, 300 * 1024));
  });
  Http2TestClient client(port());
  const std::string body = pattern(3 * 1024 * 1024 + 17);
  std::int32_t id = client.request("POST", "/echo", {{"content-length", std::to_string(body.size())}}, &body,
                                   {{"x-request-trailer", "ignored"}});
  ASSERT_TRUE(client.pump([&] { return client.closed(id); }));
  const Http2Answer& a = client.answer(id);
  EXPECT_EQ(a.errorCode, 0u);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(declared, body.size());
  EXPECT_TRUE(a.body == body) << "echoed " << a.body.size() << " of " << body.size() << " bytes";
  EXPECT_EQ(field(a.trailers, "grpc-status"), "0");
  EXPECT_EQ(field(a.trailers, "x-length"), std::to_string(body.size()));
  client.close();
  EXPECT_TRUE(serverReturned());
}

TEST_F(Http2ServerTest, HandlersThatDoNotReadStallOnlyTheirOwnStreams) {
  Gate release;
  start([&](ResponseWriter& w, Request& req) {
    if (req.target == "/stalled") release.wait();
    bool failed = false;
    w.write(std::to_string(readAll(req, failed).size()));
  });
  Http2TestClient client(port());
  // Together the stalled streams fill more than the connection's window.
  const std::string small = pattern(300 * 1024), large = pattern(2 * 1024 * 1024);
  std::vector<std::int32_t> stalled;
  for (int i = 0; i < 5; ++i) stalled.push_back(client.request("POST", "/stalled", {}, &small));
  std::int32_t flowing = client.request("POST", "/flowing", {}, &large);
  ASSERT_TRUE(client.pump([&] { return client.closed(flowing); }));
  EXPECT_EQ(client.answer(flowing).body, std::to_string(large.size()));
  for (std::int32_t id : stalled) EXPECT_FALSE(client.closed(id));
  release.open();
  ASSERT_TRUE(client.pump(
      [&] { return std::all_of(stalled.begin(), stalled.end(), [&](std::int32_t id) { return client.closed(id); }); }));
  for (std::int32_t id : stalled) EXPECT_EQ(client.answer(id).body, std::to_string(small.size()));
  client.close();
  EXPECT_TRUE(serverReturned());
}

TEST_F(Http2ServerTest, UploadGoesOnToItsEndAfterAnEarlyAnswer) {
  start([](ResponseWriter& w, Request&) {
    w.writeHeader(413);
    w.write("too large");
  });
  Http2TestClient client(port());
  const std::string body = pattern(2 * 1024 * 1024);
  std::int32_t id = client.request("POST", "/upload", {}, &body);
  ASSERT_TRUE(client.pump([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).errorCode, 0u);
  EXPECT_EQ(client.answer(id).status, 413);
  EXPECT_EQ(client.answer(id).body, "too large");
  client.close();
  EXPECT_TRUE(serverReturned());
}

TEST_F(Http2ServerTest, ClientThatDoesNotReadHoldsBackTheHandlersWrites) {
  constexpr std::size_t kPiece = 64 * 1024, kPieces = 128;
  std::atomic<std::size_t> accepted{0};
  start([&](ResponseWriter& w, Request&) {
    std::string piece = pattern(kPiece);
    for (std::size_t i = 0; i < kPieces && w.write(piece); ++i) accepted += kPiece;
  });
  Http2TestClient client(port());
  std::int32_t id = client.request("GET", "/large");
  ASSERT_TRUE(client.pump([&] { return client.answer(id).status != 0; }));
  // Not reading now: only the client's window, the outbound bound and one piece get through.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(accepted.load(), 1024u * 1024u);
  ASSERT_TRUE(client.pump([&] { return client.closed(id); }));
  EXPECT_EQ(client.answer(id).body.size(), kPiece * kPieces);
  EXPECT_EQ(accepted.load(), kPiece * kPieces);
  client.close();
  EXPECT_TRUE(serverReturned());
}

TEST_F(Http2ServerTest, ResetAndGoneClientWakeBlockedHandlers) {
  Gate started, woken;
  std::mutex mutex;
  std::map<std::string, std::string> outcome;
  start([&](ResponseWriter& w, Request& req) {
    started.open();
    bool failed = false;
    readAll(req, failed);
    bool writeFailed = !w.write("late");
    std::lock_guard lock(mutex);
    outcome[req.target] = std::string(failed ? "read failed" : "read ended") + (w.clientGone() ? ", gone" : "") +
                          (writeFailed ? ", write failed" : "");
    woken.open();
  });
  Http2TestClient client(port());
  std::int32_t reset = client.request("POST", "/reset", {}, nullptr, {}, true);
  ASSERT_TRUE(client.pump([&] { return started.reached(1); }));
  nghttp2_submit_rst_stream(client.session(), NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL);
  ASSERT_TRUE(client.pump([&] { return woken.reached(1); }));

  client.request("POST", "/goaway", {}, nullptr, {}, true);
  ASSERT_TRUE(client.pump([&] { return started.reached(2); }));
  nghttp2_session_terminate_session(client.session(), NGHTTP2_NO_ERROR);
  client.pump([] { return true; });
  client.close();
  EXPECT_TRUE(woken.wait(2));
  EXPECT_TRUE(serverReturned());
  std::map<std::string, std::string> expected = {{"/reset", "read failed, gone, write failed"},
                                                 {"/goaway", "read failed, gone, write failed"}};
  EXPECT_EQ(outcome, expected);
}

TEST_F(Http2ServerTest, HandlerExceptionResetsOnlyItsStream) {
  start([](ResponseWriter& w, Request& req) {
    if (req.target == "/throw") {
      w.write("partial");
      throw std::runtime_error("handler broke");
    }
    w.write("fine");
  });
  Http2TestClient client(port());
  std::int32_t broken = client.request("GET", "/throw");
  std::int32_t fine = client.request("GET", "/fine");
  ASSERT_TRUE(client.pump([&] { return client.closed(broken) && client.closed(fine); }));
  EXPECT_EQ(client.answer(broken).errorCode, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(client.answer(fine).errorCode, 0u);
  EXPECT_EQ(client.answer(fine).body, "fine");
  client.close();
  EXPECT_TRUE(serverReturned());
}

TEST_F(Http2ServerTest, IdleConnectionGetsGoawayAndEnds) {
  start([](ResponseWriter& w, Request&) { w.write("x"); }, {.idle = 100ms});
  Http2TestClient client(port());
  std::int32_t id = client.request("GET", "/");
  ASSERT_TRUE(client.pump([&] { return client.closed(id); }));
  EXPECT_TRUE(client.pump([&] { return client.goawayReceived(); }));
  EXPECT_TRUE(serverReturned());
}

TEST(Http2Session, ParksOnlyWithNothingUnderWayAndSaysGoodbyeWhenQuietTooLong) {
  std::unique_ptr<Listener> listener = listenOrFail();
  ASSERT_NE(listener, nullptr);
  Gate release;
  std::unique_ptr<Http2Session> session;
  auto spell = std::async(std::launch::async, [&] {
    session = Http2Session::start(acceptNext(*listener), {}, [&](ResponseWriter& w, Request& req) {
      if (req.target == "/slow") release.wait();
      w.write("x");
    });
    return session && session->serveWhileBusy();
  });
  Http2TestClient client(listener->port());
  std::int32_t slow = client.request("GET", "/slow");
  ASSERT_TRUE(client.pump([] { return true; }));
  // A handler at work keeps the session on its thread, however quiet the client.
  EXPECT_EQ(spell.wait_for(300ms), std::future_status::timeout);
  release.open();
  ASSERT_TRUE(client.pump([&] { return client.closed(slow); }));
  ASSERT_EQ(spell.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(spell.get());

  // The next spell goes on with the same connection.
  std::int32_t next = client.request("GET", "/");
  spell = std::async(std::launch::async, [&] { return session->serveWhileBusy(); });
  ASSERT_TRUE(client.pump([&] { return client.closed(next); }));
  EXPECT_EQ(client.answer(next).body, "x");
  ASSERT_TRUE(spell.get());

  EXPECT_EQ(session->quietLimit(), kClientWaits.idle);
  session->endQuiet();
  EXPECT_TRUE(client.pump([&] { return client.goawayReceived(); }));
  EXPECT_TRUE(client.pump([&] { return client.serverClosed(); }));
}

TEST_F(Http2ServerTest, PrefaceMayHaveBeenReadBeforeWholeOrInPart) {
  for (std::size_t taken : {std::size_t{0}, std::size_t{5}, kHttp2Preface.size()}) {
    SCOPED_TRACE(taken);
    start([](ResponseWriter& w, Request&) { w.write("x"); }, {}, std::string(kHttp2Preface.substr(0, taken)));
    auto conn = dialOrFail(port());
    ASSERT_NE(conn, nullptr);
    conn->writeAll(frames::clientStart().substr(taken) + frames::headers(1, frames::getBlock(), true));
    std::optional<frames::Seen> seen = frames::awaitFrame(*conn, NGHTTP2_HEADERS);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->stream, 1u);
    conn.reset();
    EXPECT_TRUE(serverReturned());
  }
}

// What no client should send: each is answered with the error HTTP/2 prescribes, handlers
// blocked on the offending stream are woken, and the server returns.
TEST_F(Http2ServerTest, FaultsAreAnsweredAndTheServerReturns) {
  using namespace frames;
  std::string openGet = headers(1, getBlock(), false);
  std::string bomb =
      std::string("\x82\x86\x84", 3) + literal(":authority", "a") + literal("x-big", std::string(4000, 'b'), true);
  for (int i = 0; i < 100; ++i) bomb += '\xbe';  // the field just indexed, again and again
  std::string flood;
  for (std::uint32_t id = 1; id <= 2 * 1200; id += 2) {
    flood += headers(id, getBlock(), true) + frame(NGHTTP2_RST_STREAM, 0, id, u32(NGHTTP2_CANCEL));
  }
  std::string continuations = frame(NGHTTP2_HEADERS, 0, 1, getBlock());
  for (int i = 0; i < 20; ++i) continuations += frame(NGHTTP2_CONTINUATION, 0, 1, literal("x", "y"));
  struct Case {
    const char* name;
    std::string input;
    std::uint8_t type;
    std::uint32_t stream;
    std::uint32_t code;
    std::uint32_t concurrentStreams = 100;
  };
  const Case cases[] = {
      {"bad preface", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", NGHTTP2_GOAWAY, 0, NGHTTP2_PROTOCOL_ERROR},
      {"oversized frame", clientStart() + frame(NGHTTP2_PING, 0, 0, std::string(16385, 'p')), NGHTTP2_GOAWAY, 0,
       NGHTTP2_FRAME_SIZE_ERROR},
      {"flow-control violation",
       clientStart() + openGet + frame(NGHTTP2_DATA, 0, 1, std::string(16384, 'd')) +
           frame(NGHTTP2_DATA, 0, 1, std::string(16384, 'd')) + frame(NGHTTP2_DATA, 0, 1, std::string(16384, 'd')) +
           frame(NGHTTP2_DATA, 0, 1, std::string(16384, 'd')) + frame(NGHTTP2_DATA, 0, 1, std::string(16384, 'd')),
       NGHTTP2_RST_STREAM, 1, NGHTTP2_FLOW_CONTROL_ERROR},
      {"header-list bomb", clientStart() + headers(1, bomb, true), NGHTTP2_RST_STREAM, 1, NGHTTP2_ENHANCE_YOUR_CALM},
      {"rapid reset flood", clientStart() + flood, NGHTTP2_GOAWAY, 0, NGHTTP2_ENHANCE_YOUR_CALM},
      {"CONTINUATION flood", clientStart() + continuations, NGHTTP2_GOAWAY, 0, NGHTTP2_ENHANCE_YOUR_CALM},
      {"more streams than allowed",
       clientStart() + openGet + headers(3, getBlock(), false) + headers(5, getBlock(), false), NGHTTP2_RST_STREAM, 5,
       NGHTTP2_REFUSED_STREAM, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Handlers neither read nor end their streams while the case runs: a window handed back
    // would make room for the data that overflows it.
    Gate over;
    start(
        [&](ResponseWriter& w, Request&) {
          over.wait();
          w.write("ok");
        },
        {.concurrentStreams = c.concurrentStreams});
    auto conn = dialOrFail(port());
    ASSERT_NE(conn, nullptr);
    conn->writeAll(c.input);
    std::optional<Seen> seen = awaitFrame(*conn, c.type);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->stream, c.stream);
    EXPECT_EQ(seen->code, c.code);
    conn.reset();
    over.open();
    EXPECT_TRUE(serverReturned());
  }
}

}  // namespace
}  // namespace harrowbay::http
