#include <gtest/gtest.h>

#include "http/url.hpp"

namespace harrowbay::http {
namespace {

TEST(ParseUrl, ValidTargets) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* rawPath;
    const char* rawQuery;
    bool hasQuery;
    const char* str;
    const char* requestUri;
  } cases[] = {
      {"/", "", "", "/", "/", "", false, "/", "/"},
      {"/api/requests?limit=5&x", "", "", "/api/requests", "/api/requests", "limit=5&x", true,
       "/api/requests?limit=5&x", "/api/requests?limit=5&x"},
      {"/a%20b/c%2Fd", "", "", "/a b/c/d", "/a%20b/c%2Fd", "", false, "/a%20b/c%2Fd", "/a%20b/c%2Fd"},
      {"/search?", "", "", "/search", "/search", "", true, "/search?", "/search?"},
      {"//double", "", "", "//double", "//double", "", false, "//double", "//double"},
      {"*", "", "", "*", "*", "", false, "*", "*"},
      {"http://example.com", "http", "example.com", "", "", "", false, "http://example.com", "/"},
      {"HTTP://Example.com:8080/a?b=1", "http", "Example.com:8080", "/a", "/a", "b=1", true,
       "http://Example.com:8080/a?b=1", "/a?b=1"},
      {"https://[::1]:8443/x", "https", "[::1]:8443", "/x", "/x", "", false, "https://[::1]:8443/x", "/x"},
      {"http://user:pw@host/p", "http", "host", "/p", "/p", "", false, "http://host/p", "/p"},
      {"http://h/p#frag", "http", "h", "/p", "/p", "", false, "http://h/p", "/p"},
      // What browsers send unescaped still parses: the path is escaped, the query kept as sent.
      {"/a|b{c}?q={\"x\":1}|^", "", "", "/a|b{c}", "/a%7Cb%7Bc%7D", "q={\"x\":1}|^", true,
       "/a%7Cb%7Bc%7D?q={\"x\":1}|^", "/a%7Cb%7Bc%7D?q={\"x\":1}|^"},
      {"/p?q=100%", "", "", "/p", "/p", "q=100%", true, "/p?q=100%", "/p?q=100%"},
      {"/p?a b", "", "", "/p", "/p", "a%20b", true, "/p?a%20b", "/p?a%20b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parseUrl(c.in);
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawPath, c.rawPath);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->hasQuery, c.hasQuery);
    EXPECT_EQ(u->str(), c.str);
    EXPECT_EQ(u->requestUri(), c.requestUri);
  }
}

TEST(ParseUrl, RefusesWhatIsNoUrl) {
  for (const char* in : {"", "relative/path", "/bad%zzescape", "/ctl\x01", "http://exa mple.com/", "http://[::1/",
                         "http://host:port/", "#only-fragment", "/new\nline"}) {
    EXPECT_FALSE(parseUrl(in).has_value()) << in;
  }
}

TEST(Url, BuiltByHandTakesItsEscapingFromPath) {
  // The front door turns a path-only request into proxy form by setting scheme and host.
  Url u = *parseUrl("/index.html?x=1");
  u.scheme = "http";
  u.host = "example.com:8081";
  EXPECT_EQ(u.str(), "http://example.com:8081/index.html?x=1");

  Url fresh;
  fresh.scheme = "http";
  fresh.host = "h";
  fresh.path = "/a b";
  EXPECT_EQ(fresh.str(), "http://h/a%20b");
  EXPECT_EQ(Url().requestUri(), "/");
}

}  // namespace
}  // namespace harrowbay::http
