// Real clients (curl, openssl s_client, raw sockets) against the transparent listener, which
// forwards through the in-process forward proxy to a local HTTPS server.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "http/raw_client.hpp"
#include "transparent/proxy.hpp"
#include "transparent_test_support.hpp"
#include "http/test_sockets.hpp"

#ifdef _WIN32
// MinGW's C library has neither; an empty value removes a variable there.
static int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
static int unsetenv(const char* name) { return _putenv_s(name, ""); }
#endif

namespace harrowbay::transparent {
namespace {

using testing::ForwardProxy;
using testing::LogWatch;
using testing::TempDir;

std::string gzipOf(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(compressBound(static_cast<uLong>(text.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The real server: answers by path.
void realServer(http::ResponseWriter& w, http::Request& req) {
  const std::string path = req.url.path;
  if (path == "/hello") {
    w.header().set("Content-Type", "text/plain");
    w.write("hello " + req.method);
  } else if (path == "/trailer") {
    w.write("body");
    w.trailer().set("X-Sum", "1");
  } else if (path == "/redirect") {
    w.header().set("Location", "/hello");
    w.writeHeader(302);
  } else if (path == "/echo") {
    std::string body;
    char buf[16384];
    for (Result<std::size_t> n = std::size_t{0}; (n = req.body->read(buf, sizeof buf)).ok() && *n > 0;)
      body.append(buf, *n);
    w.write(body);
  } else {
    w.writeHeader(404);
  }
}

// Stands in for the forward proxy where the test needs to see what reaches it.
struct FakeProxyState {
  std::mutex mu;
  std::vector<std::string> requestLines;
  std::vector<http::Headers> headers;
};

struct CommandResult {
  int status;
  std::string output;
};

class TransparentListener : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::LogCapture::instance();
    dir_ = new TempDir();
    ca_ = new tls::CA();
    *ca_ = tls::testing::expectValue(tls::GenerateCAAt(tls::caFilesIn(dir_->str())));
    ASSERT_TRUE(ca_->caCert);
    caPem_ = tls::caFilesIn(dir_->str()).cert;
    // The forward proxy's own client must trust the local real server.
    setenv("SSL_CERT_FILE", caPem_.c_str(), 1);
    for (const char* v : {"HTTP_PROXY", "HTTPS_PROXY", "http_proxy", "https_proxy", "ALL_PROXY", "all_proxy"})
      unsetenv(v);

    upstreamPort_ = testing::serveInBackground(realServer, ca_);
    forwardProxy_ = new ForwardProxy(*ca_);
    listenerPort_ = start("127.0.0.1:" + std::to_string(forwardProxy_->port()));
    preferringListenerPort_ = start("127.0.0.1:" + std::to_string(forwardProxy_->port()), true);

    fake_ = new FakeProxyState();
    int fakePort = testing::serveInBackground([](http::ResponseWriter& w, http::Request& req) {
      {
        std::lock_guard lock(fake_->mu);
        fake_->requestLines.push_back(req.method + " " + req.target);
        fake_->headers.push_back(req.headers);
        fake_->headers.back().add("Host", req.host);
      }
      if (req.url.path == "/gzip") {
        w.header().set("Content-Encoding", "gzip");
        w.write(gzipOf("squeezed"));
      } else {
        w.header().set("Location", "/elsewhere");
        w.writeHeader(302);
      }
    });
    fakeListenerPort_ = start("127.0.0.1:" + std::to_string(fakePort));
  }

  // The servers run on until the process ends, but none reads the folder any more.
  static void TearDownTestSuite() { delete dir_; }

  void SetUp() override {
#ifdef _WIN32
    // Start-up and the port fallback above still run there.
    GTEST_SKIP() << "drives curl, openssl and printf through a POSIX shell, which Windows lacks";
#endif
  }

  // Starts a listener on a port that is taken, so that it falls back to a free one and says which.
  static int start(const std::string& proxyAddr, bool preferHttp2 = false) {
    auto taken = http::listenOrFail(":0");
    if (!taken) return 0;
    const std::string requested = ":" + std::to_string(taken->port());
    auto actual = New(ca_->caCert, ca_->caTLS.key, proxyAddr, preferHttp2)->Serve(requested);
    if (!actual.ok()) {
      ADD_FAILURE() << actual.error().text();
      return 0;
    }
    EXPECT_NE(*actual, requested);
    return std::stoi(actual->substr(1));
  }

  static CommandResult run(const std::string& command) {
    tls::testing::CommandResult r = tls::testing::run(command, *dir_);
    return {r.status, r.output};
  }

  // curl naming https://localhost:<upstream> while its TCP connection goes to `listener`.
  static CommandResult curl(const std::string& args, int listener = listenerPort_, int port = upstreamPort_) {
    const std::string origin = "localhost:" + std::to_string(port);
    return run("curl -sS -i --noproxy '*' --max-time 30 --cacert '" + caPem_ + "' --connect-to " + origin +
               ":127.0.0.1:" + std::to_string(listener) + " " + args);
  }

  static std::string url(const std::string& path, int port = upstreamPort_) {
    return "https://localhost:" + std::to_string(port) + path;
  }

  static std::size_t count(const std::vector<testing::Captured>& seen, const std::string& recordedUrl) {
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const testing::Captured& c) { return c.url == recordedUrl; }));
  }

  // How many records of the URL there are, once there are `expected` (or after a wait).
  static std::size_t recorded(const std::string& recordedUrl, std::size_t expected = 1) {
    return count(forwardProxy_->seenOnce([&](const auto& seen) { return count(seen, recordedUrl) >= expected; }),
                 recordedUrl);
  }

  static inline TempDir* dir_;
  static inline tls::CA* ca_;
  static inline std::string caPem_;
  static inline int upstreamPort_, listenerPort_, preferringListenerPort_, fakeListenerPort_;
  static inline ForwardProxy* forwardProxy_;
  static inline FakeProxyState* fake_;
};

TEST_F(TransparentListener, TlsRequestGoesThroughTheForwardProxyAndIsRecorded) {
  LogWatch log;
  CommandResult r = curl(url("/hello?x=1"));
  ASSERT_EQ(r.status, 0) << r.output << log.text();
  EXPECT_NE(r.output.find("HTTP/1.1 200 OK"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\r\n\r\nhello GET"), std::string::npos) << r.output;
  const std::string target = url("/hello?x=1");
  ASSERT_EQ(recorded(target), 1u);
  for (const auto& c : forwardProxy_->seenOnce([](const auto&) { return true; })) {
    if (c.url == target) {
      EXPECT_EQ(c.status, 200);
    }
  }
  EXPECT_EQ(log.count("[transparent] 接受来自 127.0.0.1:"), 1u);
  EXPECT_EQ(log.count("(协议=TLS)"), 1u);
  EXPECT_EQ(log.count("[transparent] TLS 处理开始"), 1u);
  EXPECT_EQ(log.count("[transparent] 转发: GET " + target + " → 代理"), 1u) << log.text();
  EXPECT_EQ(log.count("[transparent] 转发: GET " + target + " → 200"), 1u) << log.text();
  EXPECT_TRUE(log.waitFor("[transparent] 读取请求错误: EOF")) << log.text();
}

TEST_F(TransparentListener, KeptAliveConnectionCarriesRequestsUntilTheClientAsksToClose) {
  {
    LogWatch log;
    CommandResult r = curl("-v " + url("/hello?a") + " " + url("/hello?b"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Re-using existing connection"), std::string::npos) << r.output;
    EXPECT_EQ(log.count("TLS 处理开始"), 1u);
    std::size_t a = log.text().find("转发: GET " + url("/hello?a") + " → 200");
    std::size_t b = log.text().find("转发: GET " + url("/hello?b") + " → 200");
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    EXPECT_LT(a, b);
  }
  {
    LogWatch log;
    CommandResult r = curl("-H 'Connection: close' " + url("/hello?c") + " " + url("/hello?d"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(log.count("TLS 处理开始"), 2u);
    EXPECT_EQ(recorded(url("/hello?c")) + recorded(url("/hello?d")), 2u);
  }
}

TEST_F(TransparentListener, BodiesStreamBothWays) {
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  const std::string file = *dir_ / "upload.bin";
  tls::testing::writeFile(file, big);
  for (const char* framing : {"", "-H 'Transfer-Encoding: chunked' "}) {
    SCOPED_TRACE(framing);
    const std::string out = *dir_ / "echoed.bin";
    CommandResult r = run("curl -sS --noproxy '*' --max-time 30 --cacert '" + caPem_ + "' --connect-to localhost:" +
                          std::to_string(upstreamPort_) + ":127.0.0.1:" + std::to_string(listenerPort_) + " " +
                          framing + "--data-binary @'" + file + "' -o '" + out + "' " + url("/echo"));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(tls::testing::readFile(out) == big);
  }
}

TEST_F(TransparentListener, TrailersComeThroughBothHops) {
  CommandResult r = curl(url("/trailer"));
  ASSERT_EQ(r.status, 0) << r.output;
  // curl writes trailer fields right after the body.
  EXPECT_NE(r.output.find("\r\n\r\nbodyX-Sum: 1\r\n"), std::string::npos) << r.output;
}

TEST_F(TransparentListener, RedirectComesBackUnfollowed) {
  CommandResult r = curl(url("/redirect"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("HTTP/1.1 302 Found"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Location: /hello"), std::string::npos) << r.output;
  EXPECT_EQ(recorded(url("/hello"), 0), 0u);
}

TEST_F(TransparentListener, Http2StreamsAreForwardedAndRecordedEachOnItsOwn) {
  struct Exchange {
    std::string method, recordedUrl, body;
  };
  struct Case {
    const char* name;
    std::string args;
    int listener;
    std::vector<Exchange> exchanges;
  };
  const std::string plain = "http://localhost:" + std::to_string(upstreamPort_);
  const Case cases[] = {
      {"TLS, HTTP/2 preferred",
       "--http2 " + url("/hello?h2a") + " " + url("/hello?h2b"),
       preferringListenerPort_,
       {{"GET", url("/hello?h2a"), "hello GET"}, {"GET", url("/hello?h2b"), "hello GET"}}},
      {"TLS, HTTP/2 preferred, a body sent",
       "--http2 -d posted " + url("/echo?h2"),
       preferringListenerPort_,
       {{"POST", url("/echo?h2"), "posted"}}},
      {"plain, prior knowledge",
       "--http2-prior-knowledge " + plain + "/hello?h2c",
       listenerPort_,
       {{"GET", url("/hello?h2c"), "hello GET"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log;
    CommandResult r = curl(c.args, c.listener);
    ASSERT_EQ(r.status, 0) << r.output << log.text();
    std::size_t at = 0;
    for (const auto& e : c.exchanges) {
      at = r.output.find("HTTP/2 200", at);
      ASSERT_NE(at, std::string::npos) << r.output;
      at = r.output.find("\r\n\r\n" + e.body, at);
      EXPECT_NE(at, std::string::npos) << r.output;
      EXPECT_EQ(recorded(e.recordedUrl), 1u) << e.recordedUrl;
      EXPECT_EQ(log.count("[transparent] 转发: " + e.method + " " + e.recordedUrl + " → 200"), 1u) << log.text();
    }
  }
}

// HTTP/1.x leaves the client waiting for an answer that never comes; a stream is answered.
TEST_F(TransparentListener, Http2StreamWhoseForwardingFailsIsAnswered502) {
  const int unreachable = start("127.0.0.1:1", true);
  LogWatch log;
  CommandResult r = curl("--http2 " + url("/hello?nowhere"), unreachable);
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("HTTP/2 502"), std::string::npos) << r.output;
  EXPECT_TRUE(log.waitFor("[transparent] 转发: 代理请求失败: ")) << log.text();
}

TEST_F(TransparentListener, PlainRequestIsForwardedOnceThenTheConnectionCloses) {
  LogWatch log;
  http::RawClient client(listenerPort_);
  client.send("GET /hello?plain HTTP/1.1\r\nHost: localhost:" + std::to_string(upstreamPort_) + "\r\n\r\n");
  http::RawResponse answer = client.readResponse();
  EXPECT_EQ(answer.status, 200) << answer.head;
  EXPECT_EQ(answer.body, "hello GET");
  EXPECT_TRUE(client.serverClosed());
  EXPECT_EQ(log.count("(协议=HTTP)"), 1u);
  EXPECT_EQ(recorded(url("/hello?plain")), 1u);
}

// Only this machine's programs are diverted here. Another host's request would reach the
// forward proxy as a local client's, free to fetch this machine's own services.
TEST_F(TransparentListener, ConnectionsFromOtherHostsAreClosedUnanswered) {
  const std::string target = "http://{host}:" + std::to_string(fakeListenerPort_) + "/from-another-host";
  CommandResult r = run("python3 '" HB_FIXTURES_DIR
                        "/../integration/netns.py' -- curl -sS -i --max-time 10 "
                        "-H 'Host: localhost:80' '" +
                        target + "'");
  if (r.output.starts_with("netns unavailable:")) GTEST_SKIP() << r.output;
  EXPECT_NE(r.status, 0) << r.output;  // an empty reply or a reset, as the timing falls
  EXPECT_EQ(r.output.find("HTTP/"), std::string::npos) << r.output;
  std::lock_guard lock(fake_->mu);
  for (const auto& line : fake_->requestLines) EXPECT_EQ(line.find("from-another-host"), std::string::npos) << line;
}

TEST_F(TransparentListener, PortEightyGoesAsPlainHttpWithHostAloneAndBodyUntouched) {
  CommandResult r = run("curl -sS --noproxy '*' --max-time 30 --cacert '" + caPem_ +
                        "' --connect-to localhost:80:127.0.0.1:" + std::to_string(fakeListenerPort_) +
                        " https://localhost:80/gzip -o '" + (*dir_ / "gz.bin") + "' -D -");
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("Content-Encoding: gzip"), std::string::npos) << r.output;
  EXPECT_EQ(tls::testing::readFile(*dir_ / "gz.bin"), gzipOf("squeezed"));

  r = curl("https://localhost:80/moved", fakeListenerPort_, 80);
  EXPECT_NE(r.output.find("HTTP/1.1 302 Found"), std::string::npos) << r.output;

  std::lock_guard lock(fake_->mu);
  ASSERT_EQ(fake_->requestLines.size(), 2u);                       // the redirect was not followed
  EXPECT_EQ(fake_->requestLines[0], "GET http://localhost/gzip");  // the default port goes unsaid
  EXPECT_EQ(fake_->headers[0].get("Host"), "localhost");
  EXPECT_FALSE(fake_->headers[0].has("Accept-Encoding"));
  EXPECT_EQ(fake_->requestLines[1], "GET http://localhost/moved");
}

TEST_F(TransparentListener, HandshakesWithoutNameOrWithoutOurProtocolsAreRefused) {
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(listenerPort_);
  {
    LogWatch log;
    CommandResult r = run(connect + " -noservername < /dev/null");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(log.waitFor("[transparent] TLS 握手错误来自 127.0.0.1:")) << log.text();
    EXPECT_EQ(log.count(": no SNI\n"), 1u) << log.text();
  }
  {
    LogWatch log;
    CommandResult r = run(connect + " -servername localhost -alpn spdy/3,h2c < /dev/null");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(log.waitFor("client offered no supported application protocol (spdy/3, h2c)")) << log.text();
  }
  // HTTP/1.1 for whoever offers it; HTTP/2 only for a client that offers nothing else.
  for (const auto& [offer, chosen] : {std::pair{"h2,http/1.1", "http/1.1"}, std::pair{"h2", "h2"}}) {
    SCOPED_TRACE(offer);
    CommandResult r = run(connect + " -servername localhost -alpn " + offer + " -CAfile '" + caPem_ +
                          "' -verify_return_error < /dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(std::string("ALPN protocol: ") + chosen + "\n"), std::string::npos) << r.output;
  }
}

// Whatever name the client sends would be signed into a certificate by our CA.
TEST_F(TransparentListener, ServerNamesNoCertificateMayNameAreRefused) {
  const std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(listenerPort_);
  for (const char* name : {"a..example", "bad name.example", "-lead.example", "example.com:443", "10.1"}) {
    SCOPED_TRACE(name);
    LogWatch log;
    CommandResult r = run(connect + " -servername '" + name + "' < /dev/null");
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_TRUE(log.waitFor(": server name is not a host name or IP address\n")) << log.text();
  }
  for (const char* name : {"127.0.0.1", "under_score.example."}) {
    SCOPED_TRACE(name);
    CommandResult r = run(connect + " -servername '" + name + "' < /dev/null");
    EXPECT_EQ(r.status, 0) << r.output;
  }
}

TEST_F(TransparentListener, BadInputClosesOnlyItsOwnConnection) {
  LogWatch log;
  http::RawClient idle(listenerPort_);  // sends nothing at all
  {
    http::RawClient gone(listenerPort_);
    gone.close();
  }
  http::RawClient garbage(listenerPort_);
  garbage.send("\x01\x02 not http at all\r\n\r\n");
  EXPECT_TRUE(garbage.serverClosed());
  EXPECT_TRUE(log.waitFor("[transparent] 连接处理: 读取首字节错误: EOF")) << log.text();

  // A TLS client that then speaks nonsense.
  CommandResult tls = run("printf 'NONSENSE\\r\\n\\r\\n' | openssl s_client -quiet -connect 127.0.0.1:" +
                          std::to_string(listenerPort_) + " -servername localhost");
  EXPECT_TRUE(log.waitFor("[transparent] 读取请求错误: ")) << log.text() << tls.output;

  // Meanwhile others are served.
  CommandResult r = curl(url("/hello?meanwhile"));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(recorded(url("/hello?meanwhile")), 1u);

  EXPECT_TRUE(idle.serverClosed());  // after the first-byte wait
  EXPECT_TRUE(log.waitFor("读取首字节错误: read tcp")) << log.text();
}

// Diverted connections that have sent nothing yet wait without a thread each, and a new one is
// still served among them.
TEST_F(TransparentListener, IdleConnectionsHoldNoThreadEach) {
  namespace fs = std::filesystem;
  if (!fs::exists("/proc/self/task"))
    GTEST_SKIP() << "counts the process's threads in /proc/self/task, which this system lacks";
  auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
  auto plainRequest = [](const std::string& query) {
    http::RawClient client(listenerPort_);
    client.send("GET /hello?" + query + " HTTP/1.1\r\nHost: localhost:" + std::to_string(upstreamPort_) + "\r\n\r\n");
    return client.readResponse().status;
  };
  ASSERT_EQ(plainRequest("before-idle"), 200);  // whatever serving starts once has started
  const auto before = threads();
  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<http::Conn>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(http::dialOrFail(listenerPort_));
    ASSERT_TRUE(idle.back());
  }
  // Connections are taken on in order: once this one is answered, every idle one was accepted.
  EXPECT_EQ(plainRequest("among-idle"), 200);
  EXPECT_LT(threads() - before, kIdle / 10);
}

// Apart from the idle connections above: their 10 s wait for a first byte ends on workers, and a
// slow machine can take that long here.
TEST_F(TransparentListener, AnsweredHttpsConnectionsWaitForTheNextRequestWithoutAThreadEach) {
  namespace fs = std::filesystem;
  if (!fs::exists("/proc/self/task"))
    GTEST_SKIP() << "counts the process's threads in /proc/self/task, which this system lacks";
  auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator()); };
  tls::SslCtxPtr trusting(SSL_CTX_new(TLS_client_method()));
  ASSERT_EQ(SSL_CTX_load_verify_locations(trusting.get(), caPem_.c_str(), nullptr), 1);
  SSL_CTX_set_verify(trusting.get(), SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_alpn_protos(trusting.get(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  const std::string request = "GET /hello HTTP/1.1\r\nHost: localhost:" + std::to_string(upstreamPort_) + "\r\n\r\n";
  constexpr int kAnswered = 40;
  const auto beforeTls = threads();
  std::vector<std::unique_ptr<http::RawClient>> answered;
  for (int i = 0; i < kAnswered; ++i) {
    auto tls = tls::TlsConn::connect(http::dialOrFail(listenerPort_), trusting.get(), "localhost");
    ASSERT_TRUE(tls.ok()) << tls.error().text();
    answered.push_back(std::make_unique<http::RawClient>(*std::move(tls)));
    answered.back()->send(request);
    ASSERT_EQ(answered.back()->readResponse().body, "hello GET");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Pooled workers and the test's own servers make a few; one per connection would be 40 more.
  EXPECT_LT(threads() - beforeTls, kAnswered / 2);
  for (auto& client : answered) {
    client->send(request);
    EXPECT_EQ(client->readResponse().body, "hello GET");
  }
}

TEST_F(TransparentListener, ForwardProxyDownMeansNoAnswerAndALogLine) {
  int deadPort;
  {
    auto l = http::listenOrFail();
    ASSERT_NE(l, nullptr);
    deadPort = l->port();
  }
  int listener = start("127.0.0.1:" + std::to_string(deadPort));
  LogWatch log;
  CommandResult r = curl(url("/hello?nobody"), listener);
  EXPECT_NE(r.status, 0) << r.output;
  EXPECT_TRUE(log.waitFor("[transparent] 转发: 代理请求失败: ")) << log.text();
  EXPECT_EQ(log.count("→ 代理"), 1u);
}

TEST_F(TransparentListener, TakenPortFallsBackToAFreeOneAndSaysSo) {
  LogWatch log;
  auto taken = http::listenOrFail(":0");
  ASSERT_TRUE(taken);
  const std::string requested = ":" + std::to_string(taken->port());
  auto served = New(ca_->caCert, ca_->caTLS.key, "127.0.0.1:1")->Serve(requested);
  ASSERT_TRUE(served.ok()) << served.error().text();
  const std::string& actual = *served;
  ASSERT_TRUE(actual.starts_with(":")) << actual;
  EXPECT_NE(actual, requested);
  EXPECT_EQ(log.count("[transparent] 端口 " + requested + " 被占用，已切换到端口 " + actual.substr(1) + "\n"), 1u)
      << log.text();
  EXPECT_EQ(log.count("[transparent] 监听在 " + actual + "，转发到 代理 127.0.0.1:1\n"), 1u) << log.text();
  http::RawClient reaches(std::stoi(actual.substr(1)));
  EXPECT_TRUE(reaches.ok());
}

}  // namespace
}  // namespace harrowbay::transparent
