#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>

#include "http/memory_conn.hpp"
#include "http/http.hpp"

namespace harrowbay::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::size_t kWhole = std::numeric_limits<std::size_t>::max();
constexpr const char* kDate = "Mon, 02 Jan 2006 15:04:05 GMT";

std::string readAll(BodyReader& body) {
  std::string out;
  char buf[7];  // small on purpose: bodies arrive in many pieces
  while (true) {
    Result<std::size_t> got = body.read(buf, sizeof buf);
    if (!got.ok()) return "<error>";
    if (*got == 0) return out;
    out.append(buf, *got);
  }
}

// The stream yields a request (not an error, not its end).
::testing::AssertionResult readsRequest(ServerStream& stream, Request& req) {
  Result<bool> read = stream.readRequest(req);
  if (!read.ok()) return ::testing::AssertionFailure() << read.error().text();
  if (!*read) return ::testing::AssertionFailure() << "the stream ended";
  return ::testing::AssertionSuccess();
}

struct Served {
  std::string output;
  int handled = 0;
  bool closed = false;
};

// Runs the connection loop over `input`, read `chunk` bytes at a time.
Served serveBytes(std::string input, const Handler& handler, std::size_t chunk = kWhole) {
  auto state = std::make_shared<MemoryConnState>();
  Served s;
  {
    ServerStream stream(std::make_unique<MemoryConn>(std::move(input), chunk, state));
    serveStream(stream, [&](ResponseWriter& w, Request& r) {
      ++s.handled;
      w.header().set("Date", kDate);
      handler(w, r);
    });
  }
  s.output = state->output;
  s.closed = state->closed;
  return s;
}

TEST(ServerStreamRead, FillsTheRequest) {
  struct Case {
    const char* name;
    std::string input;
    std::string method, target, scheme, urlHost, path;
    unsigned version;
    std::string host;
    std::vector<Headers::Field> headers;
    std::optional<std::uint64_t> contentLength;
    bool chunked;
    std::string body;
  } cases[] = {
      {"origin form, Host kept apart from the fields",
       "GET /a%20b?q=1 HTTP/1.1\r\nx-one: 1\r\nHost: example.com:8080\r\nX-Two: 2\r\n\r\n",
       "GET",
       "/a%20b?q=1",
       "",
       "",
       "/a b",
       11,
       "example.com:8080",
       {{"x-one", "1"}, {"X-Two", "2"}},
       std::nullopt,
       false,
       ""},
      {"absolute form",
       "GET http://e.com/x HTTP/1.1\r\nHost: localhost\r\n\r\n",
       "GET",
       "http://e.com/x",
       "http",
       "e.com",
       "/x",
       11,
       "localhost",
       {},
       std::nullopt,
       false,
       ""},
      {"CONNECT names only the far end",
       "CONNECT e.com:443 HTTP/1.1\r\nHost: e.com:443\r\n\r\n",
       "CONNECT",
       "e.com:443",
       "",
       "e.com:443",
       "",
       11,
       "e.com:443",
       {},
       std::nullopt,
       false,
       ""},
      {"HTTP/1.0 may omit Host",
       "GET / HTTP/1.0\r\n\r\n",
       "GET",
       "/",
       "",
       "",
       "/",
       10,
       "",
       {},
       std::nullopt,
       false,
       ""},
      {"blank lines before the request line",
       "\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET",
       "/",
       "",
       "",
       "/",
       11,
       "h",
       {},
       std::nullopt,
       false,
       ""},
      {"HTTP/2 preface",
       "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
       "PRI",
       "*",
       "",
       "",
       "*",
       20,
       "",
       {},
       std::nullopt,
       false,
       ""},
      {"length body",
       "POST /u HTTP/1.1\r\nHost: h\r\nContent-Length: 11\r\n\r\nhello world",
       "POST",
       "/u",
       "",
       "",
       "/u",
       11,
       "h",
       {{"Content-Length", "11"}},
       11,
       false,
       "hello world"},
      {"chunked body with extension and trailer",
       "POST /u HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
       "POST",
       "/u",
       "",
       "",
       "/u",
       11,
       "h",
       {{"Transfer-Encoding", "chunked"}},
       std::nullopt,
       true,
       "hello world"},
  };
  for (std::size_t chunk : {kWhole, std::size_t{1}}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (chunk == 1 ? " (byte by byte)" : ""));
      auto state = std::make_shared<MemoryConnState>();
      ServerStream stream(std::make_unique<MemoryConn>(c.input, chunk, state));
      Request req;
      ASSERT_TRUE(readsRequest(stream, req));
      EXPECT_EQ(req.method, c.method);
      EXPECT_EQ(req.target, c.target);
      EXPECT_EQ(req.url.scheme, c.scheme);
      EXPECT_EQ(req.url.host, c.urlHost);
      EXPECT_EQ(req.url.path, c.path);
      EXPECT_EQ(req.version, c.version);
      EXPECT_EQ(req.host, c.host);
      EXPECT_EQ(req.headers.fields(), c.headers);
      EXPECT_EQ(req.remoteAddr, "192.0.2.7:4321");
      EXPECT_EQ(req.contentLength, c.contentLength);
      EXPECT_EQ(req.chunked, c.chunked);
      ASSERT_NE(req.body, nullptr);
      EXPECT_EQ(readAll(*req.body), c.body);
    }
  }
}

TEST(ServerStreamRead, RefusesBadHeadsWithTheRightAnswer) {
  struct Case {
    std::string input;
    int status;
    std::string error;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 400, "missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400, "too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400, "malformed Host header"},
      {"GET relative HTTP/1.1\r\nHost: a\r\n\r\n", 400, "invalid request target"},
      {"GARBAGE\r\n\r\n", 400, "malformed HTTP request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nNo colon here\r\n\r\n", 400, "malformed HTTP request"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400, "malformed"},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "malformed"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501, "unsupported transfer encoding"},
      // Chunked last, but the coding before it would be lost on the way.
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501, "unsupported"},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501,
       "unsupported"},
      {"GET / HTTP/3.0\r\nHost: a\r\n\r\n", 505, "unsupported protocol version"},
      {"GET / HTTP/one\r\nHost: a\r\n\r\n", 400, "malformed HTTP request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nX: " + std::string(1100000, 'v') + "\r\n\r\n", 431, "too large"},
      // The stream broke: nothing to answer.
      {"GET / HTTP/1.1\r\nHost: a\r\n", 0, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 60));
    auto state = std::make_shared<MemoryConnState>();
    ServerStream stream(std::make_unique<MemoryConn>(c.input, kWhole, state));
    Request req;
    Result<bool> read = stream.readRequest(req);
    ASSERT_FALSE(read.ok());
    EXPECT_THAT(read.error().text(), HasSubstr(c.error));
    EXPECT_EQ(stream.errorStatus(), c.status);
  }
}

TEST(ServerStreamRead, CleanEndBetweenRequestsIsNoError) {
  auto state = std::make_shared<MemoryConnState>();
  ServerStream stream(std::make_unique<MemoryConn>("GET / HTTP/1.1\r\nHost: a\r\n\r\n", kWhole, state));
  Request req;
  ASSERT_TRUE(readsRequest(stream, req));
  Result<bool> read = stream.readRequest(req);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_FALSE(*read);
  EXPECT_EQ(stream.errorStatus(), 0);
}

TEST(ServerStreamRead, OldBodyReaderFailsOnceTheNextRequestIsRead) {
  auto state = std::make_shared<MemoryConnState>();
  ServerStream stream(
      std::make_unique<MemoryConn>("POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabcPOST / HTTP/1.1\r\nHost: "
                                   "a\r\nContent-Length: 3\r\n\r\nxyz",
                                   kWhole, state));
  Request first;
  ASSERT_TRUE(readsRequest(stream, first));
  stream.responseWriter(first);
  ASSERT_TRUE(stream.finishResponse());  // drains "abc"
  auto stale = std::move(first.body);
  Request second;
  ASSERT_TRUE(readsRequest(stream, second));
  char buf[8];
  EXPECT_FALSE(stale->read(buf, sizeof buf).ok());
  EXPECT_EQ(readAll(*second.body), "xyz");
}

TEST(ServerStreamWrite, ErrorAnswerThenStreamEnds) {
  Served s = serveBytes("GET / HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", [](ResponseWriter&, Request&) {});
  EXPECT_EQ(s.handled, 0);
  EXPECT_EQ(s.output,
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 45\r\n"
            "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
  EXPECT_TRUE(s.closed);
}

// Framing: every case sends the same request twice on one connection, so the table also
// shows whether the stream carried on.
TEST(ServerStreamWrite, FramingTable) {
  const std::string get = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string head = "HEAD / HTTP/1.1\r\nHost: h\r\n\r\n";
  const std::string http10 = "GET / HTTP/1.0\r\n\r\n";
  const std::string http10ka = "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
  const std::string closing = "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  const std::string big(5000, 'b');
  const std::string half(3000, 'c');
  const std::string ok = std::string("HTTP/1.1 200 OK\r\nDate: ") + kDate + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    Handler handler;
    std::string response;  // one answer
    bool keepsAlive;
  } cases[] = {
      {"length set by the handler", get,
       [](ResponseWriter& w, Request&) {
         w.header().set("content-length", "5");
         w.write("hello");
       },
       ok + "Content-Length: 5\r\n\r\nhello", true},
      {"small body gets a length", get, [](ResponseWriter& w, Request&) { w.write("hi"); },
       ok + "Content-Length: 2\r\n\r\nhi", true},
      {"nothing written", get, [](ResponseWriter&, Request&) {}, ok + "Content-Length: 0\r\n\r\n", true},
      {"large body is chunked", get, [&](ResponseWriter& w, Request&) { w.write(big); },
       ok + "Transfer-Encoding: chunked\r\n\r\n1388\r\n" + big + "\r\n0\r\n\r\n", true},
      {"buffer overflows on the second write", get,
       [&](ResponseWriter& w, Request&) {
         w.write(half);
         w.write(half);
       },
       ok + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + half + "\r\nbb8\r\n" + half + "\r\n0\r\n\r\n", true},
      {"flushed body is chunked", get,
       [](ResponseWriter& w, Request&) {
         w.write("a");
         w.flush();
         w.write("bc");
       },
       ok + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n2\r\nbc\r\n0\r\n\r\n", true},
      {"HEAD gets the length but no body", head, [](ResponseWriter& w, Request&) { w.write("hi"); },
       ok + "Content-Length: 2\r\n\r\n", true},
      {"204 has no body", get,
       [](ResponseWriter& w, Request&) {
         w.writeHeader(204);
         EXPECT_FALSE(w.write("x"));
       },
       std::string("HTTP/1.1 204 No Content\r\nDate: ") + kDate + "\r\n\r\n", true},
      {"304 keeps the handler's length, sends no body", get,
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Length", "10");
         w.writeHeader(304);
       },
       std::string("HTTP/1.1 304 Not Modified\r\nDate: ") + kDate + "\r\nContent-Length: 10\r\n\r\n", true},
      {"HTTP/1.0 without keep-alive ends at close", http10, [&](ResponseWriter& w, Request&) { w.write(big); },
       ok + "Connection: close\r\n\r\n" + big, false},
      {"HTTP/1.0 keep-alive with a length", http10ka, [](ResponseWriter& w, Request&) { w.write("hi"); },
       ok + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi", true},
      {"client asks to close", closing, [](ResponseWriter& w, Request&) { w.write("hi"); },
       ok + "Content-Length: 2\r\nConnection: close\r\n\r\nhi", false},
      {"handler asks to close", get,
       [](ResponseWriter& w, Request&) {
         w.header().set("Connection", "close");
         w.header().set("Keep-Alive", "timeout=5");  // no longer true once closing
         w.write("hi");
       },
       ok + "Connection: close\r\nContent-Length: 2\r\n\r\nhi", false},
      {"short of the declared length", get,
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Length", "10");
         w.write("four");
       },
       ok + "Content-Length: 10\r\n\r\nfour", false},
      {"writing past the declared length is refused", get,
       [](ResponseWriter& w, Request&) {
         w.header().set("Content-Length", "2");
         EXPECT_TRUE(w.write("hi"));
         EXPECT_FALSE(w.write("!"));
       },
       ok + "Content-Length: 2\r\n\r\nhi", true},
      {"headers changed after writeHeader do not count", get,
       [](ResponseWriter& w, Request&) {
         w.header().set("X-A", "1");
         w.writeHeader(201);
         w.header().set("X-B", "2");
       },
       std::string("HTTP/1.1 201 Created\r\nDate: ") + kDate + "\r\nX-A: 1\r\nContent-Length: 0\r\n\r\n", true},
      {"trailers turn a short body chunked", get,
       [](ResponseWriter& w, Request&) {
         w.write("hi");
         w.trailer().set("X-Sum", "1");
       },
       ok + "Transfer-Encoding: chunked\r\n\r\n2\r\nhi\r\n0\r\nX-Sum: 1\r\n\r\n", true},
      {"HTTP/1.0 has no room for trailers", http10ka,
       [](ResponseWriter& w, Request&) {
         w.write("hi");
         w.trailer().set("X-Sum", "1");
       },
       ok + "Content-Length: 2\r\nConnection: keep-alive\r\n\r\nhi", true},
      {"a handler's keep-alive gives way to the close the client asked for", closing,
       [](ResponseWriter& w, Request&) {
         w.header().set("Connection", "keep-alive");
         w.header().set("Keep-Alive", "timeout=5");  // no longer true once closing
         w.write("hi");
       },
       ok + "Content-Length: 2\r\nConnection: close\r\n\r\nhi", false},
      {"a handler's keep-alive gives way to an HTTP/1.0 body that ends at close", http10ka,
       [&](ResponseWriter& w, Request&) {
         w.header().set("Connection", "keep-alive");
         w.header().set("Keep-Alive", "timeout=5");  // no longer true once closing
         w.write(big);
       },
       ok + "Connection: close\r\n\r\n" + big, false},
      {"line breaks in values cannot start a header", get,
       [](ResponseWriter& w, Request&) { w.header().set("x-note", "a\r\nSet-Cookie: b"); },
       ok + "X-Note: a  Set-Cookie: b\r\nContent-Length: 0\r\n\r\n", true},
      {"unknown status", get, [](ResponseWriter& w, Request&) { w.writeHeader(599); },
       std::string("HTTP/1.1 599 status code 599\r\nDate: ") + kDate + "\r\nContent-Length: 0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s = serveBytes(c.request + c.request, c.handler);
    EXPECT_EQ(s.output, c.keepsAlive ? c.response + c.response : c.response);
    EXPECT_EQ(s.handled, c.keepsAlive ? 2 : 1);
  }
}

TEST(ServerStreamWrite, AddsDateWhenTheHandlerDoesNot) {
  auto state = std::make_shared<MemoryConnState>();
  {
    ServerStream stream(std::make_unique<MemoryConn>("GET / HTTP/1.1\r\nHost: h\r\n\r\n", kWhole, state));
    serveStream(stream, [](ResponseWriter& w, Request&) { w.write("x"); });
  }
  // std::regex: on Windows GoogleTest's own regex has no classes or counts.
  const std::regex want(
      "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nDate: [A-Z][a-z][a-z], [0-9][0-9] "
      "[A-Z][a-z][a-z] [0-9]{4} [0-9][0-9]:[0-9][0-9]:[0-9][0-9] GMT\r\n\r\nx");
  EXPECT_TRUE(std::regex_match(state->output, want)) << state->output;
}

// A handler that ends its answer early has given the client all of it by then: what it does
// afterwards (the capture's decoding, say) cannot hold the client back.
TEST(ServerStreamWrite, EndSendsTheWholeAnswerBeforeTheHandlerReturns) {
  const std::string big(5000, 'b');
  struct Case {
    const char* name;
    std::string request;
    std::function<void(ResponseWriter&)> write;
  } cases[] = {
      {"small body with its length", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", [](ResponseWriter& w) { w.write("hi"); }},
      {"chunked body with trailers", "GET / HTTP/1.1\r\nHost: h\r\n\r\n",
       [&](ResponseWriter& w) {
         w.write(big);
         w.trailer().set("X-Sum", "1");
       }},
      {"HTTP/1.0 body that ends with the connection", "GET / HTTP/1.0\r\n\r\n",
       [&](ResponseWriter& w) { w.write(big); }},
      {"nothing written", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", [](ResponseWriter&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<MemoryConnState>();
    std::string atEnd;
    {
      ServerStream stream(std::make_unique<MemoryConn>(c.request, kWhole, state));
      serveStream(stream, [&](ResponseWriter& w, Request&) {
        w.header().set("Date", kDate);
        c.write(w);
        w.end();
        atEnd = state->output;
        EXPECT_FALSE(w.write("late"));
      });
    }
    EXPECT_EQ(atEnd, state->output);
    EXPECT_THAT(atEnd, StartsWith("HTTP/1.1 200 OK\r\n"));
  }
}

TEST(ServerStreamWrite, UnreadRequestBodies) {
  auto post = [](std::size_t size) {
    return "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" +
           std::string(size, 'u');
  };
  auto ignoreBody = [](ResponseWriter& w, Request&) { w.write("ok"); };
  // A small unread body is read past, so the next request still works.
  Served small = serveBytes(post(10) + post(10), ignoreBody);
  EXPECT_EQ(small.handled, 2);
  // A large one is not worth reading: the answer says the connection ends.
  Served large = serveBytes(post(600 * 1024) + post(10), ignoreBody);
  EXPECT_EQ(large.handled, 1);
  EXPECT_THAT(large.output, HasSubstr("Connection: close\r\n"));
}

TEST(ServerStreamWrite, ExpectContinue) {
  const std::string request = "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody";
  Served reads = serveBytes(request, [](ResponseWriter& w, Request& r) { w.write(readAll(*r.body)); });
  EXPECT_THAT(reads.output, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(reads.output, ::testing::EndsWith("\r\n\r\nbody"));

  // Not reading means the client was never told to send; the connection cannot go on.
  Served ignores = serveBytes(request + request, [](ResponseWriter&, Request&) {});
  EXPECT_THAT(ignores.output, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(ignores.output, HasSubstr("Connection: close\r\n"));
  EXPECT_EQ(ignores.handled, 1);
}

TEST(ServerStreamWrite, PipelinedRequestsByteByByte) {
  std::string input =
      "POST /1 HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n"
      "POST /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\ntwo"
      "GET /3 HTTP/1.1\r\nHost: h\r\n\r\n";
  Served s = serveBytes(
      input, [](ResponseWriter& w, Request& r) { w.write(r.url.path + "=" + readAll(*r.body)); }, 1);
  EXPECT_EQ(s.handled, 3);
  EXPECT_THAT(s.output, HasSubstr("\r\n\r\n/1=one"));
  EXPECT_THAT(s.output, HasSubstr("\r\n\r\n/2=two"));
  EXPECT_THAT(s.output, ::testing::EndsWith("\r\n\r\n/3="));
}

TEST(ServerStreamHijack, HandsOverConnAndBufferedBytes) {
  auto state = std::make_shared<MemoryConnState>();
  ServerStream stream(std::make_unique<MemoryConn>(
      "CONNECT e.com:443 HTTP/1.1\r\nHost: e.com:443\r\n\r\n\x16\x03\x01rest", kWhole, state));
  Request req;
  ASSERT_TRUE(readsRequest(stream, req));
  std::string alreadyRead;
  std::unique_ptr<Conn> conn = stream.responseWriter(req).hijack(alreadyRead);
  ASSERT_NE(conn, nullptr);
  EXPECT_EQ(alreadyRead, "\x16\x03\x01rest");
  EXPECT_EQ(stream.conn(), nullptr);
  EXPECT_FALSE(stream.finishResponse());
  EXPECT_FALSE(conn->writeAll("HTTP/1.0 200 OK\r\n\r\n"));
  EXPECT_EQ(state->output, "HTTP/1.0 200 OK\r\n\r\n");  // the server added nothing
}

TEST(ServerStreamHijack, TunnelLoopStartsFromPeekedBytes) {
  // The proxy peeks at the first byte of a tunnel, then serves HTTP from it.
  auto state = std::make_shared<MemoryConnState>();
  auto conn = std::make_unique<MemoryConn>("ET / HTTP/1.1\r\nHost: t\r\n\r\n", kWhole, state);
  ServerStream stream(std::move(conn), "G");
  Request req;
  ASSERT_TRUE(readsRequest(stream, req));
  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.host, "t");
}

TEST(ServeStream, ThrowingHandlerIsLoggedWithTheClientAndDropsTheConnection) {
  ::testing::internal::CaptureStderr();
  Served s =
      serveBytes("GET / HTTP/1.1\r\nHost: h\r\n\r\nGET / HTTP/1.1\r\nHost: h\r\n\r\n", [](ResponseWriter& w, Request&) {
        w.write("partial");
        throw std::runtime_error("boom");
      });
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("http: panic serving 192.0.2.7:4321: boom"));
  EXPECT_EQ(s.handled, 1);
  EXPECT_EQ(s.output, "");
  EXPECT_TRUE(s.closed);
}

}  // namespace
}  // namespace harrowbay::http
