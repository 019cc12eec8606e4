#include "http/prior_knowledge.hpp"

#include <gtest/gtest.h>

#include "http/http2_server.hpp"
#include "http/memory_conn.hpp"

namespace harrowbay::http {
namespace {

const std::string kPreface(kHttp2Preface);
const std::string kSettingsFrame("\0\0\0\x04\0\0\0\0\0", 9);

TEST(ReadHttp2Preface, TakesThePrefaceAndNothingBeyondItOrGivesEveryByteBack) {
  struct Case {
    const char* name;
    std::string alreadyRead;
    std::string input;
    std::size_t chunk;
    bool want;
    std::string wantRead;  // alreadyRead afterwards; the rest of input stays unread
  };
  const Case cases[] = {
      {"preface a byte at a time", "", kPreface + kSettingsFrame, 1, true, kPreface},
      {"preface after its first byte", "P", kPreface.substr(1) + kSettingsFrame, 64, true, kPreface},
      {"preface read ahead with frames", kPreface + kSettingsFrame, "more", 64, true, kPreface + kSettingsFrame},
      {"HTTP/1.1 request, read as it trickles in", "P", "OST / HTTP/1.1\r\nHost: a\r\n\r\n", 1, false, "PO"},
      {"HTTP/1.1 request read ahead", "GET / HTTP/1.1\r\n", "Host: a\r\n\r\n", 64, false, "GET / HTTP/1.1\r\n"},
      {"bare HTTP/2 request line then other bytes", "", "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", 5, false,
       "PRI * HTTP/2.0\r\n\r\nXX"},
      {"client stops inside the preface", "PRI", " * HTTP/2.0\r\n", 64, false, "PRI * HTTP/2.0\r\n"},
      {"nothing at all", "", "", 64, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryConn conn(c.input, c.chunk, std::make_shared<MemoryConnState>());
    std::string alreadyRead = c.alreadyRead;
    EXPECT_EQ(readHttp2Preface(conn, alreadyRead), c.want);
    EXPECT_EQ(alreadyRead, c.wantRead);
    const std::size_t taken = alreadyRead.size() - c.alreadyRead.size();
    std::string rest(c.input.size(), '\0');
    Result<std::size_t> got = conn.read(rest.data(), rest.size());
    rest.resize(got.ok() ? *got : 0);
    EXPECT_EQ(rest, c.input.substr(taken, c.chunk));
  }
}

}  // namespace
}  // namespace harrowbay::http
