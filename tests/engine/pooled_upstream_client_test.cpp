#include "engine/pooled_upstream_client.hpp"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <random>

#include "engine/scripted_upstream.hpp"
#include "support/body_encoders.hpp"
#include "support/expect_value.hpp"
#include "tls/ca.hpp"
#include "tls/host_cert.hpp"
#include "tls/openssl_support.hpp"
#include "tls/pem.hpp"

namespace harrowbay::engine {
namespace {

using harrowbay::testing::expectValue;
using testing::ScriptedReply;
using testing::ScriptedUpstream;

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

struct RecordingSink final : http::UpstreamSink {
  std::vector<std::string> statusLines;
  int status = 0;
  http::Headers headers;
  std::string body;
  http::Headers trailers;

  void onStatusLine(std::string_view line) override { statusLines.emplace_back(line); }
  bool onHead(int s, http::Headers& h) override {
    status = s;
    headers = h;
    return true;
  }
  bool onBody(std::string_view chunk) override {
    body.append(chunk);
    return true;
  }
  bool onTrailers(const http::Headers& t) override {
    trailers = t;
    return true;
  }
};

struct Sent {
  http::UpstreamResult result;
  RecordingSink sink;
};

Sent send(const std::string& method, const std::string& url, const http::Headers& headers = {},
          http::UpstreamSettings settings = {}, std::optional<std::string> body = std::nullopt,
          bool lengthKnown = true) {
  Sent out;
  std::unique_ptr<http::BodyReader> reader = body ? http::bodyFromString(*body) : nullptr;
  http::UpstreamRequest request{method, url, &headers, reader.get(), std::nullopt};
  if (body && lengthKnown) request.contentLength = body->size();
  if (!body && http::saysLengthWhenEmpty(method)) request.contentLength = 0;
  PooledUpstreamClient client;
  out.result = client.send(request, settings, out.sink);
  return out;
}

std::string urlOf(const ScriptedUpstream& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Sets an environment variable for one test and restores it after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_.value_or("")); }

 private:
  void set(const std::string& value) {
#ifdef _WIN32
    _putenv_s(name_, value.c_str());
#else
    if (value.empty()) {
      unsetenv(name_);
    } else {
      setenv(name_, value.c_str(), 1);
    }
#endif
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(PooledUpstreamClient, KeptConnectionCarriesTheNextExchangeAndTheHeadGoesAsGiven) {
  ScriptedUpstream server([](const std::string&, int, int) { return ScriptedReply{kOk}; });
  http::Headers headers;
  headers.add("X-B", "2");
  headers.add("x-a", "1");
  headers.add("Content-Length", "99");  // framing is ours
  http::UpstreamSettings settings;
  settings.askGzip = true;
  Sent first = send("GET", urlOf(server, "/a?q=1"), headers, settings);
  Sent second = send("GET", urlOf(server, "/b"), headers, settings);

  for (const Sent* s : {&first, &second}) {
    EXPECT_FALSE(s->result.error) << s->result.error.text();
    EXPECT_EQ(s->sink.body, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
  EXPECT_GE(first.result.timings.dns, 0);
  EXPECT_GE(first.result.timings.connect, 0);
  EXPECT_EQ(first.result.timings.tls, -1);
  EXPECT_EQ(second.result.timings.dns, -1);
  EXPECT_EQ(second.result.timings.connect, -1);
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0],
            "GET /a?q=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nUser-Agent: Harrowbay/1.0\r\nX-B: 2\r\nx-a: 1\r\nAccept-Encoding: gzip\r\n\r\n");
}

TEST(PooledUpstreamClient, KeptConnectionTheServerClosedIsReplacedWhenNothingWasSpent) {
  struct Case {
    const char* name;
    bool closeAfterAnswer;            // else: closes on reading the second request, unanswered
    std::optional<std::string> body;  // of the second request
    bool succeeds;
    int connections;
  };
  const Case cases[] = {
      {"closed after its answer", true, std::nullopt, true, 2},
      {"closed on the next request", false, std::nullopt, true, 2},
      {"closed on a request whose body was sent", false, "hello", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream server([&c](const std::string&, int connection, int exchange) {
      if (connection > 0) return ScriptedReply{kOk};
      if (exchange == 0) return ScriptedReply{kOk, c.closeAfterAnswer};
      return ScriptedReply{"", true};
    });
    ASSERT_FALSE(send("GET", urlOf(server, "/1")).result.error);
    Sent second = send("POST", urlOf(server, "/2"), {}, {}, c.body);
    EXPECT_EQ(!second.result.error, c.succeeds) << second.result.error.text();
    if (c.succeeds) {
      EXPECT_EQ(second.sink.body, "ok");
    }
    EXPECT_EQ(server.connections(), c.connections);
  }
}

TEST(PooledUpstreamClient, RequestBodiesAreFramedByUs) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool lengthKnown;
    std::string ending;  // of the request as the server got it
  };
  const Case cases[] = {
      {"POST", "hello", true, "Content-Length: 5\r\n\r\nhello"},
      {"PUT", "hello", false, "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"PATCH", std::nullopt, true, "User-Agent: Harrowbay/1.0\r\nContent-Length: 0\r\n\r\n"},
      {"DELETE", std::nullopt, true, "User-Agent: Harrowbay/1.0\r\n\r\n"},
  };
  ScriptedUpstream server([](const std::string&, int, int) { return ScriptedReply{kOk}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Sent sent = send(c.method, urlOf(server, "/up"), {}, {}, c.body, c.lengthKnown);
    EXPECT_FALSE(sent.result.error) << sent.result.error.text();
    ASSERT_FALSE(server.requests().empty());
    EXPECT_TRUE(server.requests().back().ends_with(c.ending)) << server.requests().back();
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(PooledUpstreamClient, AnswersReachTheSinkAsTheirFramingSays) {
  const std::string gzipped = harrowbay::testing::compress("hello gzip", harrowbay::testing::ZlibWrap::Gzip);
  struct Case {
    const char* name;
    std::string method;
    std::string answer;
    std::vector<std::string> statusLines;
    std::string body;
    std::string trailer;  // "Name: value" of the one trailer expected, if any
    bool kept;            // the connection carries the next exchange
  };
  const Case cases[] = {
      {"gzip decoded",
       "GET",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzipped.size()) + "\r\n\r\n" +
           gzipped,
       {"HTTP/1.1 200 OK"},
       "hello gzip",
       "",
       true},
      {"chunked with a trailer",
       "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\nX-Sum: 5\r\n\r\n",
       {"HTTP/1.1 200 OK"},
       "abcde",
       "X-Sum: 5",
       true},
      {"interim answers swallowed",
       "GET",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" + kOk,
       {"HTTP/1.1 100 Continue", "HTTP/1.1 103 Early Hints", "HTTP/1.1 200 OK"},
       "ok",
       "",
       true},
      {"HEAD has no body", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", {"HTTP/1.1 200 OK"}, "", "", true},
      {"304 has no body",
       "GET",
       "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n",
       {"HTTP/1.1 304 Not Modified"},
       "",
       "",
       true},
      {"ends with the connection",
       "GET",
       "HTTP/1.1 200 OK\r\n\r\nuntil close",
       {"HTTP/1.1 200 OK"},
       "until close",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream server([&c](const std::string&, int, int exchange) {
      return exchange == 0 ? ScriptedReply{c.answer, !c.kept} : ScriptedReply{kOk};
    });
    http::UpstreamSettings settings;
    settings.askGzip = true;
    Sent sent = send(c.method, urlOf(server, "/x"), {}, settings);
    EXPECT_FALSE(sent.result.error) << sent.result.error.text();
    EXPECT_EQ(sent.sink.statusLines, c.statusLines);
    EXPECT_EQ(sent.sink.body, c.body);
    EXPECT_FALSE(sent.sink.headers.has("Content-Encoding"));
    EXPECT_EQ(sent.sink.trailers.empty(), c.trailer.empty());
    for (const auto& [name, value] : sent.sink.trailers.fields()) EXPECT_EQ(name + ": " + value, c.trailer);
    EXPECT_FALSE(send("GET", urlOf(server, "/next")).result.error);
    EXPECT_EQ(server.connections(), c.kept ? 1 : 2);
  }
}

TEST(PooledUpstreamClient, AnswersWhoseLengthCannotBeTrustedAreMalformed) {
  for (std::string lengths : {"Content-Length: 5\r\nContent-Length: 47", "Content-Length: 5, 47",
                              "Content-Length: 5\r\nTransfer-Encoding: chunked"}) {
    SCOPED_TRACE(lengths);
    ScriptedUpstream server([&lengths](const std::string&, int, int) {
      return ScriptedReply{"HTTP/1.1 200 OK\r\n" + lengths + "\r\n\r\nhello smuggled"};
    });
    Sent sent = send("GET", urlOf(server, "/x"));
    EXPECT_TRUE(sent.result.malformedAnswer);
    EXPECT_FALSE(sent.result.headSeen);
    EXPECT_NE(sent.result.error.text().find("Content-Length"), std::string::npos) << sent.result.error.text();
    EXPECT_EQ(sent.sink.status, 0);
  }
}

TEST(PooledUpstreamClient, AnAnswerThatIsAnHttp2ServersFirstFrameMarksTheServerHttp2Only) {
  using namespace std::string_literals;
  const std::string settings = "\0\0\x06\x04\0\0\0\0\0"s + "\0\x03\0\0\0\x64"s;
  const std::string goAway = "\0\0\x08\x07\0\0\0\0\0"s + "\0\0\0\0\0\0\0\x01"s;
  struct Case {
    const char* name;
    std::string answer;
    bool http2Only;
  };
  const Case cases[] = {
      {"settings, then goaway", settings + goAway, true},
      {"empty settings", "\0\0\0\x04\0\0\0\0\0"s, true},
      {"goaway alone", goAway, true},
      {"settings on a stream", "\0\0\0\x04\0\0\0\0\x01"s, false},
      {"data frame", "\0\0\x02\0\x01\0\0\0\x01ok"s, false},
      {"settings of a broken length", "\0\0\x05\x04\0\0\0\0\0\0\0\0\0\0"s, false},
      {"not HTTP at all", "SSH-2.0-x\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream server([&c](const std::string&, int, int) { return ScriptedReply{c.answer, true}; });
    Sent sent = send("GET", urlOf(server, "/x"));
    EXPECT_EQ(sent.result.http2Only, c.http2Only);
    EXPECT_TRUE(sent.result.error);
    EXPECT_FALSE(sent.result.malformedAnswer);
    EXPECT_FALSE(sent.result.headSeen);
  }
}

TEST(PooledUpstreamClient, AddressesTheLoopCheckRefusesAreNeverConnectedTo) {
  ScriptedUpstream server([](const std::string&, int, int) { return ScriptedReply{kOk}; });
  std::vector<int> checkedPorts;
  http::LoopCheck own = [&](const sockaddr* a) {
    checkedPorts.push_back(ntohs(reinterpret_cast<const sockaddr_in*>(a)->sin_port));
    return true;
  };
  http::UpstreamSettings settings;
  settings.isOwnAddress = &own;
  Sent sent = send("GET", urlOf(server, "/x"), {}, settings);
  EXPECT_TRUE(sent.result.refusedAsLoop);
  EXPECT_TRUE(sent.result.error);
  EXPECT_EQ(checkedPorts, std::vector<int>{server.port()});
  EXPECT_EQ(server.connections(), 0);
}

TEST(PooledUpstreamClient, PlainRequestsGoToTheEnvironmentsProxyInAbsoluteForm) {
  ScriptedUpstream proxy([](const std::string&, int, int) { return ScriptedReply{kOk}; });
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string proxyUrl;
    std::string credentials;  // the Proxy-Authorization field expected, if any
  };
  const Case cases[] = {{"http://" + address, ""}, {address, ""}, {"http://u:p@" + address, "Basic dTpw"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.proxyUrl);
    ScopedEnv env("HTTP_PROXY", c.proxyUrl);
    Sent sent = send("GET", "http://origin.test/p?q");
    EXPECT_FALSE(sent.result.error) << sent.result.error.text();
    EXPECT_EQ(sent.sink.body, "ok");
    ASSERT_FALSE(proxy.requests().empty());
    const std::string request = proxy.requests().back();
    EXPECT_TRUE(request.starts_with("GET http://origin.test/p?q HTTP/1.1\r\nHost: origin.test\r\n")) << request;
    EXPECT_EQ(request.find("Proxy-Authorization: " + c.credentials + "\r\n") != std::string::npos,
              !c.credentials.empty())
        << request;
  }
}

TEST(PooledUpstreamClient, TlsRequestsTunnelThroughTheEnvironmentsProxyAndVerifyTheOrigin) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("hb-upstream-" + std::to_string(std::random_device()()));
  const tls::CA ca = expectValue(tls::GenerateCAAt(tls::caFilesIn(dir.string())));
  const tls::TLSCertificate cert = expectValue(tls::signTunnelCertificate(ca, "origin.test"));
  tls::SslCtxPtr serverContext = expectValue(tls::newServerContext(cert));
  ASSERT_TRUE(serverContext);
  // Read once, by the first verified session of the process.
  ScopedEnv trust("SSL_CERT_FILE", tls::caFilesIn(dir.string()).cert);

  ScriptedUpstream proxy([&](const std::string& request, int, int exchange) {
    if (exchange > 0) return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret", true};
    if (request.starts_with("CONNECT denied.test"))
      return ScriptedReply{"HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"};
    return ScriptedReply{"HTTP/1.1 200 Connection established\r\n\r\n", false, serverContext.get()};
  });
  ScopedEnv env("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));

  Sent sent = send("GET", "https://origin.test/s");
  EXPECT_FALSE(sent.result.error) << sent.result.error.text();
  EXPECT_EQ(sent.sink.body, "secret");
  EXPECT_GE(sent.result.timings.tls, 0);
  ASSERT_EQ(proxy.requests().size(), 2u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT origin.test:443 HTTP/1.1\r\n")) << proxy.requests()[0];
  EXPECT_TRUE(proxy.requests()[1].starts_with("GET /s HTTP/1.1\r\nHost: origin.test\r\n")) << proxy.requests()[1];

  // A connection of its own, whose handshake resumes the first one's session.
  EXPECT_FALSE(send("GET", "https://origin.test/again", {}, {}).result.error);
  EXPECT_EQ(proxy.connections(), 2);
  EXPECT_EQ(proxy.resumedSessions(), 1);

  Sent denied = send("GET", "https://denied.test/s");
  EXPECT_EQ(denied.result.error.text(), "CONNECT tunnel failed, response 407");
  EXPECT_FALSE(denied.result.headSeen);
  std::filesystem::remove_all(dir);
}

// A CA of its own in a temporary folder, and a server context whose certificate it signed.
struct TestCa {
  explicit TestCa(const std::string& host)
      : dir(std::filesystem::temp_directory_path() / ("hb-upstream-" + std::to_string(std::random_device()()))) {
    ca = expectValue(tls::GenerateCAAt(tls::caFilesIn(dir.string())));
    serverContext = expectValue(tls::newServerContext(expectValue(tls::signTunnelCertificate(ca, host))));
    pem = tls::pemEncode("CERTIFICATE", tls::certificateDer(ca.caCert.get()));
  }
  ~TestCa() { std::filesystem::remove_all(dir); }

  std::filesystem::path dir;
  tls::CA ca;
  tls::SslCtxPtr serverContext;
  std::string pem;
};

// A proxy that tunnels every CONNECT into a TLS server presenting `tunnelCa`'s certificate,
// answers what comes through the tunnels "secret" and what comes in plain "ok".
ScriptedUpstream tunnellingProxy(const TestCa& tunnelCa) {
  return ScriptedUpstream([&tunnelCa](const std::string& request, int, int) {
    if (request.starts_with("CONNECT "))
      return ScriptedReply{"HTTP/1.1 200 Connection established\r\n\r\n", false, tunnelCa.serverContext.get()};
    if (request.starts_with("GET http://")) return ScriptedReply{kOk};
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret"};
  });
}

TEST(PooledUpstreamClient, AFixedProxyCarriesEveryRequestWhateverTheEnvironmentSays) {
  TestCa ours("origin.test");
  ScriptedUpstream proxy = tunnellingProxy(ours);
  ScopedEnv plainProxy("HTTP_PROXY", "127.0.0.1:1");
  ScopedEnv tlsProxy("HTTPS_PROXY", "127.0.0.1:1");
  ScopedEnv noProxy("NO_PROXY", "*");
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  http::UpstreamSettings settings;
  settings.fixedProxy = proxyUrl;
  settings.trustedCaPem = ours.pem;

  Sent plain = send("GET", "http://origin.test:80/p?q", {}, settings);
  EXPECT_FALSE(plain.result.error) << plain.result.error.text();
  EXPECT_EQ(plain.sink.body, "ok");
  for (const char* path : {"/s", "/again"}) {
    Sent tls = send("GET", std::string("https://origin.test") + path, {}, settings);
    EXPECT_FALSE(tls.result.error) << tls.result.error.text();
    EXPECT_EQ(tls.sink.body, "secret");
  }

  const std::vector<std::string> requests = proxy.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(requests[0].starts_with("GET http://origin.test/p?q HTTP/1.1\r\nHost: origin.test\r\n")) << requests[0];
  EXPECT_TRUE(requests[1].starts_with("CONNECT origin.test:443 HTTP/1.1\r\n")) << requests[1];
  EXPECT_TRUE(requests[2].starts_with("GET /s HTTP/1.1\r\nHost: origin.test\r\n")) << requests[2];
  EXPECT_TRUE(requests[3].starts_with("GET /again HTTP/1.1\r\n")) << requests[3];
  EXPECT_EQ(proxy.connections(), 2);  // the tunnel was kept for the second exchange
}

TEST(PooledUpstreamClient, ATrustedCaIsTheOnlyOneAndNothingVerifiedAgainstAnotherIsReused) {
  TestCa ours("origin.test");
  TestCa other("origin.test");
  ScriptedUpstream proxy = tunnellingProxy(ours);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    const char* name;
    const std::string& trusted;
    bool succeeds;
  };
  // In this order: the refused ones come after a connection, and a session, that the accepted
  // one left behind.
  const Case cases[] = {
      {"our CA", ours.pem, true},
      {"another CA", other.pem, false},
      {"the system's roots", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::UpstreamSettings settings;
    settings.fixedProxy = proxyUrl;
    settings.trustedCaPem = c.trusted;
    Sent sent = send("GET", "https://origin.test/s", {}, settings);
    EXPECT_EQ(!sent.result.error, c.succeeds) << sent.result.error.text();
    EXPECT_EQ(sent.result.headSeen, c.succeeds);
    if (!c.succeeds) {
      EXPECT_NE(sent.result.error.text().find("certificate verify failed"), std::string::npos)
          << sent.result.error.text();
    }
  }
  EXPECT_EQ(proxy.connections(), 3);
  EXPECT_EQ(proxy.resumedSessions(), 0);
}

TEST(PooledUpstreamClient, ATimeLimitEndsAStalledExchangeWhereverItStalls) {
  struct Case {
    const char* name;
    std::string answer;  // all the server sends before it stalls
    bool headSeen;
  };
  const Case cases[] = {
      {"no answer", "", false},
      {"half a head", "HTTP/1.1 200 OK\r\nContent-", false},
      {"a body short of its length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true},
      {"a body that would end with the connection", "HTTP/1.1 200 OK\r\n\r\nab", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedUpstream server([&c](const std::string&, int connection, int) {
      return connection == 0 ? ScriptedReply{c.answer} : ScriptedReply{kOk};
    });
    http::UpstreamSettings settings;
    settings.timeLimit = std::chrono::milliseconds(300);
    Sent sent = send("GET", urlOf(server, "/slow"), {}, settings);
    EXPECT_EQ(sent.result.error.text(), "exchange timed out after 300ms");
    EXPECT_EQ(sent.result.headSeen, c.headSeen);
    // The cut connection is not kept: the next exchange has a new one.
    Sent next = send("GET", urlOf(server, "/next"), {}, settings);
    EXPECT_FALSE(next.result.error) << next.result.error.text();
    EXPECT_EQ(server.connections(), 2);
  }
}

}  // namespace
}  // namespace harrowbay::engine
