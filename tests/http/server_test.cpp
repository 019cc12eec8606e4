#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "http/http.hpp"
#include "http/http2_test_client.hpp"
#include "http/raw_client.hpp"
#include "http/tcp_conn.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A real listener on 127.0.0.1 served by serve() on its own thread; each test installs
// the handler it needs.
class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = listenOrFail();
    ASSERT_NE(listener_, nullptr);
    port_ = listener_->port();
    serving_ =
        std::thread([this] { served_ = serve(*listener_, [this](ResponseWriter& w, Request& r) { handler_(w, r); }); });
  }
  void TearDown() override {
    listener_->close();
    serving_.join();
    EXPECT_THAT(served_.text(), HasSubstr("use of closed network connection"));
  }

  Handler handler_;
  int port_ = 0;

 private:
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
  Error served_;
};

constexpr const char* kGet = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(LoopbackServer, KeepAliveServesTwoRequestsOnOneConnection) {
  std::atomic<int> calls{0};
  handler_ = [&](ResponseWriter& w, Request& r) {
    ++calls;
    w.write(r.method + " " + r.url.path + " from " + r.remoteAddr);
  };
  RawClient c(port_);
  c.send("GET /one HTTP/1.1\r\nHost: localhost\r\n\r\n");
  RawResponse first = c.readResponse();
  c.send("GET /two HTTP/1.1\r\nHost: localhost\r\n\r\n");
  RawResponse second = c.readResponse();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "GET /one from " + c.conn().localAddr());
  EXPECT_EQ(second.body, "GET /two from " + c.conn().localAddr());
  EXPECT_EQ(calls, 2);
}

TEST_F(LoopbackServer, MissingHostEndsOnlyThatConnection) {
  handler_ = [](ResponseWriter& w, Request&) { w.write("fine"); };
  RawClient other(port_);
  RawClient bad(port_);
  bad.send("GET / HTTP/1.1\r\n\r\n");
  RawResponse r = bad.readResponse();
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "400 Bad Request: missing required Host header");
  EXPECT_TRUE(bad.serverClosed());

  other.send(kGet);
  EXPECT_EQ(other.readResponse().body, "fine");
}

TEST_F(LoopbackServer, MalformedRequestIsAnswered400AndClosed) {
  handler_ = [](ResponseWriter&, Request&) { ADD_FAILURE() << "handler must not run"; };
  RawClient c(port_);
  c.send("THIS IS NOT HTTP\r\n\r\n");
  RawResponse r = c.readResponse();
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(c.serverClosed());
}

TEST_F(LoopbackServer, ChunkedRequestBodyStreamsThroughReqBody) {
  std::promise<void> firstChunkRead;
  handler_ = [&](ResponseWriter& w, Request& r) {
    EXPECT_TRUE(r.chunked);
    EXPECT_FALSE(r.contentLength.has_value());
    std::string body;
    char buf[4096];
    Result<std::size_t> got = std::size_t{0};
    while ((got = r.body->read(buf, sizeof buf)).ok() && *got > 0) {
      body.append(buf, *got);
      if (body == "hello") firstChunkRead.set_value();
    }
    EXPECT_TRUE(got.ok()) << got.error().text();
    w.write(body);
  };
  RawClient c(port_);
  c.send("POST /up HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  // The handler sees the first chunk before the rest exists.
  ASSERT_EQ(firstChunkRead.get_future().wait_for(10s), std::future_status::ready);
  c.send("6\r\n world\r\n0\r\n\r\n");
  EXPECT_EQ(c.readResponse().body, "hello world");
}

TEST_F(LoopbackServer, LargeBodiesBothWays) {
  handler_ = [](ResponseWriter& w, Request& r) {
    std::vector<char> buf(64 * 1024);
    Result<std::size_t> got = std::size_t{0};
    while ((got = r.body->read(buf.data(), buf.size())).ok() && *got > 0) w.write(std::string_view(buf.data(), *got));
  };
  std::string payload(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 31 + i / 7);
  RawClient c(port_);
  std::thread sender([&] {
    c.send("POST / HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n");
    c.send(payload);
  });
  RawResponse r = c.readResponse();
  sender.join();
  EXPECT_TRUE(r.hasField("Transfer-Encoding: chunked"));
  ASSERT_EQ(r.body.size(), payload.size());
  auto diff = std::mismatch(r.body.begin(), r.body.end(), payload.begin());
  EXPECT_TRUE(diff.first == r.body.end()) << "first difference at byte " << (diff.first - r.body.begin());
}

TEST_F(LoopbackServer, FlushDeliversBytesBeforeTheHandlerReturns) {
  std::promise<void> clientSawFirst;
  handler_ = [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.write("data: first\n\n");
    EXPECT_TRUE(w.flush());
    clientSawFirst.get_future().wait_for(10s);
    w.write("data: second\n\n");
  };
  RawClient c(port_);
  c.send(kGet);
  std::string head = c.readUntil("\r\n\r\n");
  EXPECT_THAT(head, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(c.readUntil("data: first\n\n"), "d\r\ndata: first\n\n");
  clientSawFirst.set_value();
  EXPECT_THAT(c.readUntil("0\r\n\r\n"), HasSubstr("data: second"));
}

TEST_F(LoopbackServer, HijackHandsOverTheConnectionWithPipelinedBytes) {
  handler_ = [](ResponseWriter& w, Request& r) {
    EXPECT_EQ(r.method, "CONNECT");
    std::string already;
    std::unique_ptr<Conn> conn = w.hijack(already);
    ASSERT_NE(conn, nullptr);
    conn->writeAll("HTTP/1.0 200 OK\r\n\r\nalready=" + already + ";");
    char buf[64];
    Result<std::size_t> got = conn->read(buf, sizeof buf);
    conn->writeAll("next=" + std::string(buf, got.ok() ? *got : 0));
  };
  RawClient c(port_);
  c.send("CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\nEARLY");
  EXPECT_EQ(c.readUntil(";"), "HTTP/1.0 200 OK\r\n\r\nalready=EARLY;");
  c.send("LATER");
  // Nothing from the server's HTTP side follows: the tunnel closes after the handler's bytes.
  EXPECT_EQ(c.readToEnd(), "next=LATER");
}

TEST_F(LoopbackServer, ThrowingHandlerClosesOnlyItsConnectionAndNamesTheClient) {
  handler_ = [](ResponseWriter& w, Request& r) {
    if (r.url.path == "/boom") throw std::runtime_error("handler exploded");
    w.write("alive");
  };
  RawClient calm(port_);
  RawClient doomed(port_);
  ::testing::internal::CaptureStderr();
  doomed.send("GET /boom HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(doomed.serverClosed());
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("http: panic serving " + doomed.conn().localAddr() + ": handler exploded"));

  calm.send(kGet);
  EXPECT_EQ(calm.readResponse().body, "alive");
}

TEST_F(LoopbackServer, ClientGoneTurnsTrueAfterTheClientCloses) {
  std::promise<bool> goneBefore;
  std::promise<bool> goneAfter;
  std::promise<void> clientClosed;
  handler_ = [&](ResponseWriter& w, Request&) {
    w.write(": open\n\n");
    w.flush();
    goneBefore.set_value(w.clientGone());
    clientClosed.get_future().wait_for(10s);
    bool gone = false;
    for (int i = 0; i < 400 && !gone; ++i) {
      gone = w.clientGone();
      if (!gone) std::this_thread::sleep_for(25ms);
    }
    goneAfter.set_value(gone);
  };
  RawClient c(port_);
  c.send(kGet);
  c.readUntil(": open\n\n");
  EXPECT_FALSE(goneBefore.get_future().get());
  c.close();
  clientClosed.set_value();
  EXPECT_TRUE(goneAfter.get_future().get());
}

// Threads in this process, where the system tells; -1 elsewhere.
int processThreads() {
#ifdef __linux__
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
  }
#endif
  return -1;
}

// Connections quiet between requests, or before their first, wait without a thread of their own,
// and each is served when its client speaks again; new clients are served meanwhile.
TEST_F(LoopbackServer, IdleConnectionsAreHeldWithoutThreadsAndServedWhenTheySpeak) {
  handler_ = [](ResponseWriter& w, Request& r) { w.write(r.url.path); };
  constexpr int kEach = 100;
  const int threadsBefore = processThreads();
  std::vector<std::unique_ptr<RawClient>> answered, bare;
  for (int i = 0; i < kEach; ++i) {
    answered.push_back(std::make_unique<RawClient>(port_));
    answered.back()->send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(answered.back()->readResponse().body, "/first");
    bare.push_back(std::make_unique<RawClient>(port_));
    // Each worker lingers kQuietBeforeParking for its client's next request; clients come a
    // little apart, as real ones do, or a loaded machine would have them all lingering at once.
    std::this_thread::sleep_for(kQuietBeforeParking / 5);
  }
  // Workers that served the first requests may linger a while; one per connection would be 200.
  if (threadsBefore > 0) {
    EXPECT_LT(processThreads(), threadsBefore + kEach / 2);
  }

  RawClient fresh(port_);
  // Requests sent together are served one after the other, the second without waiting.
  fresh.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nGET /b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fresh.readResponse().body, "/a");
  EXPECT_EQ(fresh.readResponse().body, "/b");

  for (auto* group : {&answered, &bare}) {
    for (auto& c : *group) c->send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
    for (auto& c : *group) EXPECT_EQ(c->readResponse().body, "/again");
  }
}

TEST(ListenTcp, DualStackListenerShowsPeersInTheirOwnFamily) {
  auto listener = listenOrFail(":0");
  ASSERT_NE(listener, nullptr);
  std::promise<std::string> seen;
  std::thread acceptor([&] {
    bool temporary = false;
    Result<std::unique_ptr<Conn>> conn = listener->accept(temporary);
    seen.set_value(conn.ok() ? (*conn)->remoteAddr() : conn.error().text());
  });
  RawClient c(listener->port(), "127.0.0.1");
  std::string remote = seen.get_future().get();
  acceptor.join();
  EXPECT_EQ(remote, c.conn().localAddr());
  EXPECT_THAT(remote, ::testing::StartsWith("127.0.0.1:"));
}

TEST(ListenTcp, RefusesBadAddressesAndTakenPorts) {
  auto first = listenOrFail();
  ASSERT_NE(first, nullptr);
  std::string taken = "127.0.0.1:" + std::to_string(first->port());
  struct Case {
    std::string address;
    const char* error;
  } cases[] = {
      {"8080", "missing port in address"},
      {":99999", "invalid port"},
      {":http", "invalid port"},
      {"999.1.1.1:80", "lookup"},
      {taken, "bind"},
  };
  for (const auto& c : cases) {
    Result<std::unique_ptr<Listener>> listening = listenTcp(c.address);
    ASSERT_FALSE(listening.ok()) << c.address;
    EXPECT_THAT(listening.error().text(), HasSubstr("listen tcp " + c.address + ": " + c.error));
  }
}

// A connected pair over loopback: the accepted side and the dialed side.
struct ConnPair {
  ConnPair() {
    listener = listenOrFail();
    if (!listener) return;
    dialed = dialOrFail(listener->port());
    accepted = acceptNext(*listener);
  }
  std::unique_ptr<Listener> listener;
  std::unique_ptr<Conn> dialed;
  std::unique_ptr<Conn> accepted;
};

TEST(TcpConn, ReadTimeoutCloseAndHalfClose) {
  ConnPair p;
  ASSERT_TRUE(p.dialed && p.accepted);
  EXPECT_EQ(p.accepted->remoteAddr(), p.dialed->localAddr());
  char buf[16];

  p.accepted->setReadTimeout(50ms);
  Result<std::size_t> timedOut = p.accepted->read(buf, sizeof buf);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_THAT(timedOut.error().text(), HasSubstr("i/o timeout"));
  p.accepted->setReadTimeout(0ms);

  // Half-close: the peer reads the end, and can still answer.
  p.dialed->closeWrite();
  Result<std::size_t> end = p.accepted->read(buf, sizeof buf);
  ASSERT_TRUE(end.ok()) << end.error().text();
  EXPECT_EQ(*end, 0u);
  EXPECT_FALSE(p.accepted->writeAll("late"));
  Result<std::size_t> late = p.dialed->read(buf, sizeof buf);
  ASSERT_TRUE(late.ok()) << late.error().text();
  EXPECT_EQ(*late, 4u);

  // close() from another thread wakes a blocked read (tunnels joined both ways rely on it).
  std::promise<bool> gotBytes;
  std::thread reader([&] {
    Result<std::size_t> got = p.dialed->read(buf, sizeof buf);
    gotBytes.set_value(got.ok() && *got > 0);
  });
  std::this_thread::sleep_for(50ms);
  p.dialed->close();
  auto done = gotBytes.get_future();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  reader.join();
  EXPECT_FALSE(done.get());
}

// A served connection is handed between io_contexts: every move keeps the connection, its
// bytes and its waits.
TEST(TcpConn, MovingBetweenContextsKeepsTheConnection) {
  ConnPair p;
  ASSERT_TRUE(p.dialed && p.accepted);
  auto* tcp = dynamic_cast<TcpConn*>(p.accepted.get());
  ASSERT_NE(tcp, nullptr);
  boost::asio::io_context waiting;
  char buf[16];
  for (int round = 0; round < 3; ++round) {
    if (!tcp->moveTo(waiting)) {
#ifdef _WIN32
      GTEST_SKIP() << "this system cannot hand a socket to another io_context";
#else
      FAIL() << "the socket stayed where it was";
#endif
    }
    bool readable = false;
    tcp->socket().async_wait(boost::asio::socket_base::wait_read,
                             [&](const boost::system::error_code& ec) { readable = !ec; });
    ASSERT_FALSE(p.dialed->writeAll("ping"));
    waiting.run_for(5s);
    waiting.restart();
    EXPECT_TRUE(readable);

    ASSERT_TRUE(tcp->moveTo(socketContext()));
    Result<std::size_t> got = p.accepted->read(buf, sizeof buf);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(std::string_view(buf, *got), "ping");
    EXPECT_FALSE(p.accepted->writeAll("pong"));
    got = p.dialed->read(buf, sizeof buf);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(std::string_view(buf, *got), "pong");
  }
  EXPECT_EQ(p.accepted->remoteAddr(), p.dialed->localAddr());
}

// Accept failures without a real shortage of descriptors.
class FailingListener final : public Listener {
 public:
  explicit FailingListener(int temporaryFailures) : left_(temporaryFailures) {}
  Result<std::unique_ptr<Conn>> accept(bool& temporary) override {
    temporary = left_-- > 0;
    return Error(temporary ? "accept tcp [::]:1: too many open files" : "accept tcp [::]:1: bad descriptor");
  }
  int port() const override { return 1; }
  void close() override {}

 private:
  int left_;
};

TEST(Serve, BacksOffOnTemporaryAcceptErrorsAndReturnsOnLastingOnes) {
  FailingListener listener(3);
  ::testing::internal::CaptureStderr();
  Error err = serve(listener, [](ResponseWriter&, Request&) {});
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.text(), "accept tcp [::]:1: bad descriptor");
  EXPECT_THAT(log, HasSubstr("http: Accept error: accept tcp [::]:1: too many open files; retrying in 5ms\n"));
  EXPECT_THAT(log, HasSubstr("; retrying in 10ms\n"));
  EXPECT_THAT(log, HasSubstr("; retrying in 20ms\n"));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("40ms")));
}

// Past the bound, clients wait in the listen backlog and are served in turn as slots free.
// Over the bound of held connections, the rest wait in the backlog until one closes; over the
// bound of busy ones, they wait on the loop until one goes quiet.
TEST(Serve, BoundsConcurrentConnectionsAndServesTheRestAsSlotsFree) {
  struct Case {
    const char* name;
    ConnectionBudget budget;
    bool closeToFree;
  };
  const Case cases[] = {{"held", {.total = 2}, true}, {"busy", {.busy = 2}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto listener = listenOrFail();
    ASSERT_NE(listener, nullptr);
    std::mutex mu;
    std::condition_variable changed;
    int inside = 0, peak = 0;
    bool release = false;
    std::thread serving([&] {
      serve(
          *listener,
          [&](ResponseWriter& w, Request&) {
            std::unique_lock<std::mutex> lock(mu);
            peak = std::max(peak, ++inside);
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
            --inside;
            lock.unlock();
            w.write("ok");
          },
          c.budget);
    });

    std::vector<std::unique_ptr<RawClient>> clients;
    for (int i = 0; i < 5; ++i) {
      clients.push_back(std::make_unique<RawClient>(listener->port()));
      clients.back()->send(kGet);
    }
    {
      std::unique_lock<std::mutex> lock(mu);
      ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return inside == 2; }));
    }
    std::this_thread::sleep_for(200ms);  // room for a third handler to start, were it let in
    {
      std::lock_guard<std::mutex> lock(mu);
      EXPECT_EQ(inside, 2);
      release = true;
    }
    changed.notify_all();
    for (auto& client : clients) {
      EXPECT_EQ(client->readResponse().body, "ok");
      if (c.closeToFree) client->close();
    }
    EXPECT_EQ(peak, 2);
    listener->close();
    serving.join();
  }
}

// The waits bound only the client's part: silence before a request, a head dragged out a byte
// at a time, idling between requests. A slow handler and a slow body are no client waits.
TEST(Serve, ClientWaitsEndQuietClientsAndNothingElse) {
  auto listener = listenOrFail();
  ASSERT_NE(listener, nullptr);
  std::thread serving([&] {
    serve(
        *listener,
        [](ResponseWriter& w, Request& r) {
          if (r.url.path == "/slow") std::this_thread::sleep_for(1200ms);
          std::string body(1024, '\0');
          std::size_t got = 0;
          for (Result<std::size_t> n = std::size_t{0}; (n = r.body->read(body.data(), body.size())).ok() && *n > 0;)
            got += *n;
          w.write("got " + std::to_string(got));
        },
        {}, ClientWaits{.firstByte = 450ms, .head = 450ms, .idle = 450ms});
  });
  struct Step {
    std::string send;
    std::chrono::milliseconds pauseAfter;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string answers;  // status lines and bodies, in order, before the server closes
  };
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\n";
  const Case cases[] = {
      {"silent from the start", {}, ""},
      {"half a head", {{"GET / HTTP/1.1\r\nHost:", 0ms}}, "408 request head not complete in time"},
      // Each piece within the wait of one read, the whole past the head's limit.
      {"a head in slow pieces",
       {{"GET / HTTP/1.1\r\n", 300ms}, {"Host: x\r\n", 300ms}, {"\r\n", 0ms}},
       "408 request head not complete in time"},
      {"idle after an answer", {{kGet, 0ms}}, "200 got 0"},
      {"a slow handler", {{"GET /slow HTTP/1.1\r\nHost: x\r\n\r\n", 0ms}}, "200 got 0"},
      {"a slow body", {{post + "a", 600ms}, {"b", 600ms}, {"cd", 0ms}}, "200 got 4"},
      {"two requests within the idle wait", {{kGet, 150ms}, {kGet, 0ms}}, "200 got 0200 got 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(listener->port());
    for (const auto& step : c.steps) {
      client.send(step.send);
      std::this_thread::sleep_for(step.pauseAfter);
    }
    std::string answers;
    while (true) {
      RawResponse r = client.readResponse();
      if (r.status == 0) break;
      answers += std::to_string(r.status) + " " + (r.status == 408 ? r.body.substr(r.body.find(": ") + 2) : r.body);
    }
    EXPECT_EQ(answers, c.answers);
  }
  listener->close();
  serving.join();
}

TEST(Serve, AHandedBackHttp2StreamIsServedAndLetGoWhenQuietPastTheIdleWait) {
  auto listener = listenOrFail();
  ASSERT_NE(listener, nullptr);
  const Handler streams = [](ResponseWriter& w, Request& r) { w.write("h2 " + r.target); };
  std::thread serving([&] {
    serve(
        *listener,
        [&](ResponseWriter& w, Request&) {
          HandedBack back{nullptr, {}, streams, {}, true};
          back.conn = w.hijack(back.alreadyRead);
          ASSERT_NE(back.conn, nullptr);
          back.conn->writeAll("HTTP/1.0 200 OK\r\n\r\n");
          EXPECT_TRUE(w.handBack(back));
        },
        {}, ClientWaits{.idle = 300ms});
  });
  std::unique_ptr<Conn> conn = dialOrFail(listener->port());
  ASSERT_NE(conn, nullptr);
  conn->writeAll("CONNECT x:443 HTTP/1.1\r\nHost: x:443\r\n\r\n");
  std::string reply;
  char buf[64];
  for (Result<std::size_t> n = std::size_t{0};
       reply.size() < 19 && (n = conn->read(buf, 19 - reply.size())).ok() && *n;)
    reply.append(buf, *n);
  EXPECT_EQ(reply, "HTTP/1.0 200 OK\r\n\r\n");

  Http2TestClient client(std::move(conn));
  for (const char* path : {"/a", "/b"}) {
    std::int32_t id = client.request("GET", path);
    ASSERT_TRUE(client.pump([&] { return client.closed(id); }));
    EXPECT_EQ(client.answer(id).body, std::string("h2 ") + path);
  }
  const auto quietFrom = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.pump([&] { return client.goawayReceived(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - quietFrom, 250ms);
  EXPECT_TRUE(client.pump([&] { return client.serverClosed(); }));
  listener->close();
  serving.join();
}

// After its answer, a closing stream waits a little for the client's last bytes; a client that
// keeps sending must not make that wait last.
TEST(Serve, ATricklingClientDoesNotKeepAClosingStreamOpen) {
  auto listener = listenOrFail();
  ASSERT_NE(listener, nullptr);
  std::thread serving([&] {
    serve(
        *listener, [](ResponseWriter&, Request&) {}, {}, ClientWaits{.head = 100ms});
  });
  RawClient client(listener->port());
  client.send("GET / HTTP/1.1\r\nHost:");
  bool cutOff = false;
  for (int i = 0; i < 40 && !cutOff; ++i) {
    std::this_thread::sleep_for(100ms);
    cutOff = static_cast<bool>(client.conn().writeAll("x"));
  }
  EXPECT_TRUE(cutOff);
  listener->close();
  serving.join();
}

}  // namespace
}  // namespace harrowbay::http
