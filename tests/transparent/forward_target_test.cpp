#include <gtest/gtest.h>

#include "http/memory_conn.hpp"
#include "transparent/forward_target.hpp"
#include "transparent/peek_conn.hpp"

namespace harrowbay::transparent {
namespace {

struct TargetCase {
  const char* host;
  const char* serverName;
  const char* requestTarget;
  const char* port;
  const char* scheme;
  const char* url;
};

TEST(ForwardTarget, ServerNameDecidesHostAndHostHeaderOnlyThePort) {
  const TargetCase cases[] = {
      {"example.com", "example.com", "/a?b=1", "443", "https", "https://example.com:443/a?b=1"},
      {"example.com:8443", "example.com", "/x", "8443", "https", "https://example.com:8443/x"},
      {"example.com:80", "example.com", "/", "80", "http", "http://example.com:80/"},
      {"example.com:8080", "example.com", "/", "8080", "https", "https://example.com:8080/"},
      {"other.test:8443", "sni.test", "/p", "8443", "https", "https://sni.test:8443/p"},
      {"example.com:", "example.com", "/", "443", "https", "https://example.com:443/"},
      {"::1", "a.test", "/", "443", "https", "https://a.test:443/"},
      {"[::1]:8443", "::1", "/v6", "8443", "https", "https://[::1]:8443/v6"},
      {"a.test", "2001:db8::1", "/", "443", "https", "https://[2001:db8::1]:443/"},
      {"a.test", "a.test", "http://user@evil.test:81/abs?q", "443", "https", "https://a.test:443/abs?q"},
      {"a.test", "a.test", "/a%2Fb/c%20d", "443", "https", "https://a.test:443/a%2Fb/c%20d"},
      {"a.test", "a.test", "/?", "443", "https", "https://a.test:443/?"},
      {"a.test", "a.test", "/p#frag", "443", "https", "https://a.test:443/p"},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " / " + c.serverName + " / " + c.requestTarget);
    auto url = http::parseUrl(c.requestTarget);
    ASSERT_TRUE(url);
    Result<ForwardTarget> t = forwardTarget(c.host, c.serverName, *url);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->scheme, c.scheme);
    EXPECT_EQ(t->url, c.url);
  }
}

TEST(ForwardTarget, RefusesNamesAndPortsThatWouldMakeAnotherUrl) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.test", "evil.test/x?"},  // a path in the server name
      {"a.test", "me@evil.test"},  // user information
      {"a.test", "evil.test#"},    // a fragment
      {"a.test:8o", "a.test"},     // a port with letters
      {"a.test", "a b.test"},
  };
  auto url = http::parseUrl("/p");
  for (const auto& [host, name] : cases) {
    SCOPED_TRACE(std::string(host) + " / " + name);
    EXPECT_FALSE(forwardTarget(host, name, *url).ok());
  }
}

TEST(ForwardTarget, ServerNameOfAPlainRequestIsTheHostWithoutPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"a.test", "a.test"}, {"a.test:8080", "a.test"},    {"[::1]:80", "::1"}, {"[::1]", "::1"},
      {"::1", "::1"},       {"10.0.0.1:443", "10.0.0.1"},
  };
  for (const auto& [host, name] : cases) EXPECT_EQ(serverNameOfHost(host), name) << host;
}

TEST(ForwardTarget, HostHeaderIsTheNameAloneWithIPv6Bracketed) {
  EXPECT_EQ(hostHeaderFor("a.test"), "a.test");
  EXPECT_EQ(hostHeaderFor("10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(hostHeaderFor("::1"), "[::1]");
}

TEST(PeekConn, PeekedByteComesFirstSoTheRequestArrivesWhole) {
  auto state = std::make_shared<http::MemoryConnState>();
  auto inner = std::make_unique<http::MemoryConn>("ET /x HTTP/1.1\r\nHost: a.test\r\n\r\n", 3, state);
  http::ServerStream stream(std::make_unique<peekConn>(std::move(inner), "G"));
  http::Request req;
  Result<bool> read = stream.readRequest(req);
  ASSERT_TRUE(read.ok() && *read) << read.error().text();
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/x");
  EXPECT_EQ(req.host, "a.test");
}

TEST(PeekConn, ReadsHandOutPeekedBytesInPiecesBeforeTouchingTheConnection) {
  auto state = std::make_shared<http::MemoryConnState>();
  peekConn conn(std::make_unique<http::MemoryConn>("rest", 10, state), "abc");
  char buf[8];
  auto readOf = [&](std::size_t n) {
    Result<std::size_t> got = conn.read(buf, n);
    return got.ok() ? std::string(buf, *got) : "<" + got.error().text() + ">";
  };
  EXPECT_EQ(readOf(2), "ab");
  EXPECT_EQ(readOf(sizeof buf), "c");  // never mixes peeked and fresh bytes
  EXPECT_EQ(readOf(sizeof buf), "rest");
  EXPECT_FALSE(conn.writeAll("out"));
  conn.close();
  EXPECT_EQ(state->output, "out");
  EXPECT_TRUE(state->closed);
}

}  // namespace
}  // namespace harrowbay::transparent
