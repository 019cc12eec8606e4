#include "http/response_reader.hpp"

#include <gtest/gtest.h>

#include "http/memory_conn.hpp"

namespace harrowbay::http {
namespace {

struct Read {
  std::vector<int> statuses;  // of every head read, interim ones included
  std::string body;
  Headers trailers;
  bool reusable = false;
  bool badFraming = false;
  std::string error;
};

// Reads heads until a final one, then its body, handing the input over `chunk` bytes at a time.
Read readAnswer(const std::string& input, std::size_t chunk, bool noBody = false) {
  MemoryConn conn(input, chunk, std::make_shared<MemoryConnState>());
  ResponseReader reader(conn);
  Read out;
  do {
    if (Error err = reader.readHead(noBody)) {
      out.error = err.text();
      out.badFraming = reader.badFraming();
      return out;
    }
    out.statuses.push_back(reader.status());
  } while (reader.status() / 100 == 1);
  Result<std::string_view> piece = reader.readBody();
  for (; piece.ok() && !piece->empty(); piece = reader.readBody()) out.body.append(*piece);
  out.error = piece.error().text();
  out.trailers = reader.trailers();
  out.reusable = reader.reusable();
  return out;
}

TEST(ResponseReader, FramesEveryKindOfAnswer) {
  struct Case {
    const char* name;
    std::string input;
    bool noBody;
    std::vector<int> statuses;
    std::string body;
    bool reusable;
    std::string error;  // a part of it; "" for none
  };
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", false, {200}, "hello world", true, ""},
      {"equal lengths",
       "HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\nContent-Length: 5\r\n\r\nhello",
       false,
       {200},
       "hello",
       true,
       ""},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nb\r\nhello world\r\n0\r\n\r\n",
       false,
       {200},
       "hello world",
       true,
       ""},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nhello world", false, {200}, "hello world", false, ""},
      {"asks to close",
       "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
       false,
       {200},
       "ok",
       false,
       ""},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, {200}, "ok", false, ""},
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, {200}, "", true, ""},
      {"204", "HTTP/1.1 204 No Content\r\n\r\n", false, {204}, "", true, ""},
      {"interim first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       false,
       {100, 200},
       "ok",
       true,
       ""},
      {"length cut short",
       "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\nhello",
       false,
       {200},
       "hello",
       false,
       "unexpected EOF"},
      {"chunks cut short",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
       false,
       {200},
       "hel",
       false,
       "unexpected EOF"},
      {"no answer", "", false, {}, "", false, "empty reply from server"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-", false, {}, "", false, "unexpected EOF reading response head"},
      {"not HTTP", "SSH-2.0-server\r\n\r\n", false, {}, "", false, "malformed HTTP response"},
      {"head longer than one read",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(90 * 1024, 'x') + "\r\nContent-Length: 2\r\n\r\nok",
       false,
       {200},
       "ok",
       true,
       ""},
      {"head over the limit",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(200 * 1024, 'x') + "\r\n\r\n",
       false,
       {},
       "",
       false,
       "response head too large"},
  };
  // 100: the start line comes whole in the first read and the fields after it.
  for (std::size_t chunk : {1u, 100u, 4096u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " in pieces of " + std::to_string(chunk));
      Read got = readAnswer(c.input, chunk, c.noBody);
      EXPECT_EQ(got.statuses, c.statuses);
      EXPECT_EQ(got.body, c.body);
      EXPECT_FALSE(got.badFraming);
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.reusable, c.reusable);
      } else {
        EXPECT_NE(got.error.find(c.error), std::string::npos) << got.error;
      }
    }
  }
}

TEST(ResponseReader, HeadsThatCannotFrameTheirBodyAreRefusedBeforeAnyOfIt) {
  for (std::string fields : {"Content-Length: 5\r\nContent-Length: 47", "Content-Length: 5, 47", "Content-Length: 5, x",
                             "Content-Length: -1", "Content-Length: 5\r\nTransfer-Encoding: chunked",
                             "Transfer-Encoding: chunked\r\nContent-Length: 5",
                             "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked"}) {
    SCOPED_TRACE(fields);
    Read got = readAnswer("HTTP/1.1 200 OK\r\n" + fields + "\r\n\r\nhello", 4096);
    EXPECT_TRUE(got.badFraming);
    EXPECT_TRUE(got.statuses.empty());
    EXPECT_NE(got.error, "");
  }
}

TEST(ResponseReader, KeepsTheFieldsInTheirOrderAndTheTrailersApart) {
  const std::string head =
      "HTTP/1.1 200 Fine\r\nX-Dup: 1\r\nTransfer-Encoding: chunked\r\nx-dup: 2\r\nX-Folded: a\r\n b\r\n\r\n";
  MemoryConn conn(head + "2\r\nok\r\n0\r\nX-Sum: 2\r\nX-Dup: 3\r\n\r\n", 5, std::make_shared<MemoryConnState>());
  ResponseReader reader(conn);
  Error err = reader.readHead(false);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(reader.statusLine(), "HTTP/1.1 200 Fine");
  EXPECT_EQ(reader.headBytes(), head);
  using Fields = std::vector<Headers::Field>;
  EXPECT_EQ(reader.headers().fields(),
            (Fields{{"X-Dup", "1"}, {"Transfer-Encoding", "chunked"}, {"x-dup", "2"}, {"X-Folded", "a b"}}));
  std::string body;
  Result<std::string_view> piece = reader.readBody();
  for (; piece.ok() && !piece->empty(); piece = reader.readBody()) body.append(*piece);
  EXPECT_EQ(body, "ok");
  EXPECT_TRUE(piece.ok()) << piece.error().text();
  EXPECT_EQ(reader.trailers().fields(), (Fields{{"X-Sum", "2"}, {"X-Dup", "3"}}));
}

TEST(ResponseReader, TheNewProtocolsBytesAfterA101AreLeftUnread) {
  MemoryConn conn("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n\x81\x02hi",
                  4096, std::make_shared<MemoryConnState>());
  ResponseReader reader(conn);
  Error err = reader.readHead(true);
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(reader.status(), 101);
  EXPECT_EQ(reader.unread(), "\x81\x02hi");
  EXPECT_FALSE(reader.reusable());
}

}  // namespace
}  // namespace harrowbay::http
