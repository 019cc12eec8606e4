#include "app/front_door.hpp"

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"

namespace harrowbay::app {
namespace {

using harrowbay::testing::RecordingWriter;

struct Seen {
  std::string by;  // "proxy", "console" or "" when neither was called
  http::Url url;
};

Seen route(const std::string& method, http::Url url, const std::string& host,
           const std::string& peer = "127.0.0.1:50000", RecordingWriter* writer = nullptr) {
  Seen seen;
  FrontDoor door(
      [&](http::ResponseWriter&, http::Request& r) {
        seen = {"proxy", r.url};
      },
      [&](http::ResponseWriter&, http::Request& r) {
        seen = {"console", r.url};
      });
  http::Request req;
  req.method = method;
  req.url = std::move(url);
  req.host = host;
  req.remoteAddr = peer;
  RecordingWriter local;
  door(writer ? *writer : local, req);
  return seen;
}

http::Url path(std::string p, std::string query = "") {
  http::Url u;
  u.path = u.rawPath = std::move(p);
  u.hasQuery = !query.empty();
  u.rawQuery = std::move(query);
  return u;
}

http::Url absolute(std::string host, std::string p) {
  http::Url u = path(std::move(p));
  u.scheme = "http";
  u.host = std::move(host);
  return u;
}

http::Url authority(std::string hostPort) {
  http::Url u;
  u.host = std::move(hostPort);
  return u;
}

TEST(FrontDoor, RoutesByMethodTargetAndHost) {
  struct Case {
    const char* name;
    std::string method;
    http::Url url;
    std::string host;
    std::string want;
  };
  const Case cases[] = {
      {"CONNECT whatever the Host", "CONNECT", authority("example.com:443"), "localhost:8080", "proxy"},
      {"absolute URL naming localhost in Host", "GET", absolute("example.com", "/a"), "localhost", "proxy"},
      {"absolute URL to localhost", "GET", absolute("localhost:8080", "/api/requests"), "localhost:8080", "proxy"},
      {"console by localhost", "GET", path("/api/requests"), "localhost:8080", "console"},
      {"console by 127.0.0.1", "GET", path("/api/requests"), "127.0.0.1:8080", "console"},
      {"console without Host", "GET", path("/events"), "", "console"},
      {"console by [::1]", "GET", path("/api/requests"), "[::1]:8080", "console"},
      {"console by localhost without port", "DELETE", path("/api/requests"), "localhost", "console"},
      // A page whose name resolves to us sends that name: a prefix is not the console.
      {"rebinding: localhost.evil.example", "GET", path("/api/requests"), "localhost.evil.example:8080", "proxy"},
      {"rebinding: 127.0.0.1.evil.example", "GET", path("/"), "127.0.0.1.evil.example", "proxy"},
      {"another loopback address", "POST", path("/api/resend"), "127.0.0.10", "proxy"},
      {"no port after the colon", "GET", path("/"), "localhost:", "proxy"},
      {"not a port", "GET", path("/"), "localhost:80x", "proxy"},
      {"bare IPv6 loopback", "GET", path("/"), "::1", "proxy"},
      {"upper-case LOCALHOST is proxy traffic", "GET", path("/"), "LOCALHOST:8080", "proxy"},
      {"diverted request", "GET", path("/index.html", "x=1"), "example.com", "proxy"},
      {"lower-case connect is not CONNECT", "connect", path("/"), "localhost", "console"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(route(c.method, c.url, c.host).by, c.want);
  }
}

TEST(FrontDoor, PassesProxyFormRequestsUnchanged) {
  Seen s = route("GET", absolute("example.com", "/a"), "localhost");
  EXPECT_EQ(s.url.scheme, "http");
  EXPECT_EQ(s.url.host, "example.com");
  EXPECT_EQ(s.url.path, "/a");

  s = route("CONNECT", authority("example.com:443"), "example.com:443");
  EXPECT_EQ(s.url.scheme, "");
  EXPECT_EQ(s.url.host, "example.com:443");
}

TEST(FrontDoor, DivertedRequestBecomesAbsoluteForItsHost) {
  Seen s = route("GET", path("/index.html", "x=1"), "example.com");
  EXPECT_EQ(s.url.scheme, "http");
  EXPECT_EQ(s.url.host, "example.com");
  EXPECT_EQ(s.url.path, "/index.html");
  EXPECT_EQ(s.url.rawQuery, "x=1");
  EXPECT_TRUE(s.url.hasQuery);

  s = route("GET", path("/"), "example.com:8081");
  EXPECT_EQ(s.url.host, "example.com:8081");
  EXPECT_EQ(s.url.path, "/");
}

TEST(FrontDoor, ConsoleAnswersOnlyLoopbackPeers) {
  for (const char* peer : {"127.0.0.1:5", "127.8.9.10:5", "[::1]:5", "[::ffff:127.0.0.1]:5"}) {
    SCOPED_TRACE(peer);
    EXPECT_EQ(route("GET", path("/api/requests"), "localhost:8080", peer).by, "console");
  }
  for (const char* peer : {"192.168.1.5:1234", "[fe80::1%eth0]:5", "[::ffff:10.0.0.1]:5", "", "garbage"}) {
    SCOPED_TRACE(peer);
    RecordingWriter w;
    EXPECT_EQ(route("GET", path("/api/requests"), "127.0.0.1:8080", peer, &w).by, "");
    EXPECT_EQ(w.status, 403);
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
    // Guarded like every other console answer.
    EXPECT_EQ(w.headers.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(w.headers.get("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_FALSE(w.body.empty());
    EXPECT_EQ(w.body.back(), '\n');
  }
  // Remote peers may still use the proxy.
  EXPECT_EQ(route("GET", path("/"), "example.com", "192.168.1.5:1234").by, "proxy");
  EXPECT_EQ(route("GET", absolute("example.com", "/"), "example.com", "192.168.1.5:1234").by, "proxy");
}

TEST(IsLoopbackPeer, ReadsAddressForms) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1:8080", true},
      {"127.255.255.254:1", true},
      {"[::1]:8080", true},
      {"[::ffff:127.0.0.1]:1", true},
      {"10.0.0.1:80", false},
      {"[::2]:80", false},
      {"[::1", false},
      {"localhost:80", false},
      {"", false},
      {"128.0.0.1:1", false},
  };
  for (const auto& [addr, want] : cases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(isLoopbackPeer(addr), want);
  }
}

}  // namespace
}  // namespace harrowbay::app
