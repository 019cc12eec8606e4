// The forward proxy's plain path with a scripted upstream client in place of the network.
#include "engine/forward_proxy.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "http/local_address.hpp"
#include "http/memory_conn.hpp"

namespace harrowbay::proxy {
namespace {

class ScriptedClient final : public UpstreamClient {
 public:
  using Answer = std::function<UpstreamResult(const UpstreamSettings&, UpstreamSink&)>;
  explicit ScriptedClient(Answer answer) : answer_(std::move(answer)) {}

  UpstreamResult send(const UpstreamRequest& request, const UpstreamSettings& settings, UpstreamSink& sink) override {
    method = request.method;
    url = request.url;
    fields = request.headers->fields();
    contentLength = request.contentLength;
    askGzip = settings.askGzip;
    return answer_(settings, sink);
  }

  std::string method, url;
  std::vector<net::Headers::Field> fields;
  std::optional<std::uint64_t> contentLength;
  bool askGzip = false;

 private:
  Answer answer_;
};

UpstreamResult answerOk(const UpstreamSettings&, UpstreamSink& sink) {
  UpstreamResult result;
  net::Headers headers;
  headers.add("Content-Length", "2");
  result.headSeen = true;
  sink.onHead(200, headers);
  sink.onBody("ok");
  return result;
}

// What the client got for `request` through a proxy whose upstream is `client`.
std::string proxied(const std::string& request, const std::shared_ptr<ScriptedClient>& client, int ownPort = 0) {
  auto proxy = std::make_shared<Proxy>([](const std::string&, TLSCertificate&) { return Error("unused"); },
                                       std::make_shared<Recorder>(), client);
  if (ownPort) proxy->addOwnPort(ownPort);
  auto state = std::make_shared<net::MemoryConnState>();
  net::ServerStream stream(std::make_unique<net::MemoryConn>(request, 4096, state));
  net::serveStream(stream, proxy->Handler());
  return state->output;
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
       [](const UpstreamSettings&, UpstreamSink&) {
         UpstreamResult r;
         r.malformedAnswer = true;
         r.error = Error("upstream sent conflicting or invalid Content-Length values");
         return r;
       },
       "HTTP/1.1 502 Bad Gateway", "Content-Length values"},
      {"this machine, for a client on another",
       [](const UpstreamSettings& settings, UpstreamSink&) {
         boost::asio::ip::tcp::endpoint own(boost::asio::ip::make_address("127.0.0.1"), kOwnPort);
         UpstreamResult r;
         r.refusedAsLoop = (*settings.isOwnAddress)(own.data());
         r.error = Error("refused");
         return r;
       },
       "HTTP/1.1 403 Forbidden", "this machine's own addresses"},
      {"no answer",
       [](const UpstreamSettings&, UpstreamSink&) {
         UpstreamResult r;
         r.error = Error("dial tcp example.test:80: lookup: Host not found");
         return r;
       },
       "HTTP/1.1 500 Internal Server Error", "example.test"},
  };
  // The memory connection's peer is a documentation address, which no machine has; Wine lets any
  // address be bound, so there this machine seems to have it and the client counts as local.
  const bool peerIsRemote = !net::isLocalPeer(net::MemoryConn("", 0, nullptr).remoteAddr());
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
}  // namespace harrowbay::proxy
