#include "http/host_port.hpp"

#include <gtest/gtest.h>

namespace harrowbay::http {
namespace {

TEST(NetSplitHostPort, SplitsAtTheLastColon) {
  const struct {
    const char* in;
    const char* host;
    const char* port;
  } cases[] = {
      {"example.com:443", "example.com", "443"},
      {"[2001:db8::1]:443", "2001:db8::1", "443"},
      {"example.com", "example.com", ""},
      {"example.com:", "example.com", ""},
      {"example.com:https", "example.com", "https"},  // the port is not checked
      {"a:b:c", "a:b", "c"},
      {"[::1]x:80", "::1", "80"},  // text between ']' and the last ':' is ignored
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const HostPort hp = netSplitHostPort(c.in);
    EXPECT_FALSE(hp.err) << c.in;
    EXPECT_EQ(hp.host, c.host) << c.in;
    EXPECT_EQ(hp.port, c.port) << c.in;
  }
}

TEST(NetSplitHostPort, RejectsABracketedHostWithoutPort) {
  for (const char* in : {"[2001:db8::1]", "[2001:db8::1:443", "[::1"}) {
    const HostPort hp = netSplitHostPort(in);
    ASSERT_TRUE(hp.err) << in;
    EXPECT_EQ(hp.err.text(), std::string("invalid hostport: ") + in);
  }
}

}  // namespace
}  // namespace harrowbay::http
