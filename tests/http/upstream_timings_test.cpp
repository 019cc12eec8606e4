#include <gtest/gtest.h>

#include <thread>

#include "http/http.hpp"
#include "http/upstream_client.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::http {
namespace {

class Collect : public UpstreamSink {
 public:
  int status = 0;
  std::string body;
  bool onHead(int s, Headers&) override {
    status = s;
    return true;
  }
  bool onBody(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
};

// A plain HTTP server on loopback that echoes each request's body, keeping its connections.
class EchoServer : public ::testing::Test {
 protected:
  void SetUp() override {
    listener_ = listenOrFail();
    ASSERT_NE(listener_, nullptr);
    url_ = "http://127.0.0.1:" + std::to_string(listener_->port()) + "/echo";
    serving_ = std::thread([this] {
      serve(*listener_, [](ResponseWriter& w, Request& r) {
        std::string body;
        char buf[4096];
        for (Result<std::size_t> n = std::size_t{0}; r.body && (n = r.body->read(buf, sizeof buf)).ok() && *n > 0;)
          body.append(buf, *n);
        w.write(body.empty() ? "empty" : body);
      });
    });
  }
  void TearDown() override {
    listener_->close();
    serving_.join();
  }

  UpstreamResult send(UpstreamSession& session, const std::string& body, Collect& sink) {
    std::unique_ptr<BodyReader> reader = bodyFromString(body);
    Headers headers;
    UpstreamRequest request;
    request.method = body.empty() ? "GET" : "POST";
    request.url = url_;
    request.headers = &headers;
    if (!body.empty()) {
      request.body = reader.get();
      request.contentLength = body.size();
    }
    return sendUpstream(request, UpstreamSettings{}, sink, session);
  }

  std::string url_;

 private:
  std::unique_ptr<Listener> listener_;
  std::thread serving_;
};

// A new connection has its DNS and connect phases (no TLS over plain HTTP); the next exchange
// over the same kept connection has none of the three. Send, wait and receive are always there.
TEST_F(EchoServer, PhasesOfFreshAndKeptConnections) {
  UpstreamSession session;
  struct Case {
    const char* name;
    std::string body;
    bool freshConnection;
  };
  const Case cases[] = {
      {"fresh GET", "", true},
      {"kept GET", "", false},
      {"kept POST", std::string(200'000, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Collect sink;
    UpstreamResult result = send(session, c.body, sink);
    ASSERT_FALSE(result.error) << result.error.text();
    EXPECT_EQ(sink.status, 200);
    EXPECT_EQ(sink.body, c.body.empty() ? "empty" : c.body);
    const UpstreamTimings& t = result.timings;
    if (c.freshConnection) {
      EXPECT_GE(t.dns, 0);
      EXPECT_GE(t.connect, 0);
    } else {
      EXPECT_EQ(t.dns, -1);
      EXPECT_EQ(t.connect, -1);
    }
    EXPECT_EQ(t.tls, -1);
    EXPECT_GE(t.send, 0);
    EXPECT_GE(t.wait, 0);
    EXPECT_GE(t.receive, 0);
  }
}

}  // namespace
}  // namespace harrowbay::http
