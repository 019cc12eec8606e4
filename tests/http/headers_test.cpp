#include <gtest/gtest.h>

#include "http/http.hpp"

namespace harrowbay::http {
namespace {

TEST(CanonicalHeaderKey, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"etag", "Etag"},
      {"a--b", "A--B"},
      {"-x", "-X"},
      {"", ""},
      // Not a token: left exactly as it came.
      {"bad header", "bad header"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(Headers, KeepsOrderAndNamesAndIgnoresCaseOnLookup) {
  Headers h;
  h.add("x-b", "1");
  h.add("Content-Type", "text/plain");
  h.add("X-B", "2");
  ASSERT_EQ(h.fields().size(), 3u);
  EXPECT_EQ(h.fields()[0].first, "x-b");
  EXPECT_TRUE(h.has("CONTENT-TYPE"));
  EXPECT_FALSE(h.has("content"));
  EXPECT_EQ(h.get("x-B"), "1");
  EXPECT_EQ(h.get("missing"), "");
  EXPECT_EQ(h.values("X-b"), (std::vector<std::string>{"1", "2"}));

  h.set("X-b", "3");
  EXPECT_EQ(h.values("x-b"), (std::vector<std::string>{"3"}));
  EXPECT_EQ(h.fields().back().first, "X-b");

  h.del("content-type");
  EXPECT_FALSE(h.has("Content-Type"));
  EXPECT_EQ(h.fields().size(), 1u);
  h.clear();
  EXPECT_TRUE(h.empty());
}

TEST(Headers, HasTokenLooksAtEveryFieldAndCommaSeparatedPart) {
  Headers h;
  h.add("Connection", "keep-alive");
  h.add("connection", " foo ,\tUpgrade ");
  h.add("Upgrade", "websocket");
  EXPECT_TRUE(h.hasToken("Connection", "upgrade"));
  EXPECT_TRUE(h.hasToken("CONNECTION", "Keep-Alive"));
  EXPECT_FALSE(h.hasToken("Connection", "close"));
  EXPECT_FALSE(h.hasToken("Connection", "upgr"));
  EXPECT_TRUE(h.hasToken("Upgrade", "WebSocket"));
  EXPECT_FALSE(h.hasToken("Missing", ""));
}

TEST(BodyFromString, ReadsInPiecesThenEnds) {
  auto body = bodyFromString("hello");
  char buf[3];
  auto readOf = [&] {
    Result<std::size_t> got = body->read(buf, sizeof buf);
    return got.ok() ? std::string(buf, *got) : "<" + got.error().text() + ">";
  };
  EXPECT_EQ(readOf(), "hel");
  EXPECT_EQ(readOf(), "lo");
  EXPECT_EQ(readOf(), "");
}

}  // namespace
}  // namespace harrowbay::http
