#include "config/command_line.hpp"

#include <gtest/gtest.h>

namespace harrowbay::config {
namespace {

using Outcome = CommandLineResult::Outcome;

struct Case {
  std::vector<std::string> args;
  std::set<std::string> given;
  int64_t port = 8080;
  int64_t maxRequests = 1000;
  std::string redirect{};  // the cases name only what they set
};

TEST(ParseCommandLine, ReadsOptionsUpToTheFirstNonOption) {
  const Case cases[] = {
      {{}, {}},
      {{"-port", "9000"}, {"port"}, 9000},
      {{"--port", "9000"}, {"port"}, 9000},
      {{"-port=9000"}, {"port"}, 9000},
      {{"--port=9000"}, {"port"}, 9000},
      {{"-port", "0x1F"}, {"port"}, 31},
      {{"-port", "0o17"}, {"port"}, 15},
      {{"-port", "017"}, {"port"}, 15},
      {{"-port", "0b101"}, {"port"}, 5},
      {{"-port", "0"}, {"port"}, 0},
      {{"-port", "-5"}, {"port"}, -5},
      {{"-port", "+7"}, {"port"}, 7},
      {{"-port", "-0x10"}, {"port"}, -16},
      {{"-port", "9223372036854775807"}, {"port"}, INT64_MAX},
      {{"-port", "-9223372036854775808"}, {"port"}, INT64_MIN},
      {{"-port", "1", "-port", "2"}, {"port"}, 2},
      {{"-port", "1", "rest", "-port", "2"}, {"port"}, 1},
      {{"-port", "1", "--", "-port", "2"}, {"port"}, 1},
      {{"-", "-port", "2"}, {}},
      {{"--"}, {}},
      {{"-max-requests", "0"}, {"max-requests"}, 8080, 0},
      {{"-redirect="}, {"redirect"}},
      {{"-redirect", "-port"}, {"redirect"}, 8080, 1000, "-port"},
      {{"-redirect=a=b.exe"}, {"redirect"}, 8080, 1000, "a=b.exe"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    CommandLineResult r = parseCommandLine(c.args);
    ASSERT_EQ(r.outcome, Outcome::run) << r.error;
    EXPECT_EQ(r.values.setFlags, c.given);
    EXPECT_EQ(r.values.port, c.port);
    EXPECT_EQ(r.values.maxRequests, c.maxRequests);
    EXPECT_EQ(r.values.redirect, c.redirect);
  }
}

TEST(ParseCommandLine, AllFiveOptions) {
  CommandLineResult r = parseCommandLine(
      {"-port=1", "-max-requests", "2", "--redirect", "a.exe", "-redirect-http-port=3", "--redirect-tls-port", "4"});
  ASSERT_EQ(r.outcome, Outcome::run) << r.error;
  EXPECT_EQ(r.values.setFlags,
            (std::set<std::string>{"port", "max-requests", "redirect", "redirect-http-port", "redirect-tls-port"}));
  EXPECT_EQ(r.values.port, 1);
  EXPECT_EQ(r.values.maxRequests, 2);
  EXPECT_EQ(r.values.redirect, "a.exe");
  EXPECT_EQ(r.values.redirectHTTPPort, 3);
  EXPECT_EQ(r.values.redirectTLSPort, 4);
}

TEST(ParseCommandLine, HelpAndErrors) {
  const std::pair<std::vector<std::string>, Outcome> cases[] = {
      {{"-h"}, Outcome::help},
      {{"-help"}, Outcome::help},
      {{"--help"}, Outcome::help},
      {{"-port", "1", "-h", "-nope"}, Outcome::help},
      {{"-nope"}, Outcome::error},
      {{"-nope", "-h"}, Outcome::error},
      {{"-port"}, Outcome::error},
      {{"-redirect"}, Outcome::error},
      {{"-port", "abc"}, Outcome::error},
      {{"-port", ""}, Outcome::error},
      {{"-port="}, Outcome::error},
      {{"-port", "08"}, Outcome::error},
      {{"-port", "0x"}, Outcome::error},
      {{"-port", "0b2"}, Outcome::error},
      {{"-port", "1.5"}, Outcome::error},
      {{"-port", " 1"}, Outcome::error},
      {{"-port", "9223372036854775808"}, Outcome::error},
      {{"-port", "-9223372036854775809"}, Outcome::error},
      {{"-port", "0x10000000000000000"}, Outcome::error},
      {{"---port=1"}, Outcome::error},
      {{"-=1"}, Outcome::error},
      {{"--=1"}, Outcome::error},
      {{"-Port", "1"}, Outcome::error},
  };
  for (const auto& [args, outcome] : cases) {
    std::string shown;
    for (const auto& a : args) shown += " [" + a + "]";
    SCOPED_TRACE(shown);
    CommandLineResult r = parseCommandLine(args);
    EXPECT_EQ(r.outcome, outcome);
    if (outcome == Outcome::error) {
      EXPECT_FALSE(r.error.empty());
      EXPECT_EQ(r.error.find('\n'), std::string::npos);
    }
  }
}

TEST(ParseCommandLine, ErrorLinesSayWhatWasWrong) {
  EXPECT_NE(parseCommandLine({"-nope"}).error.find("-nope"), std::string::npos);
  EXPECT_NE(parseCommandLine({"-port", "abc"}).error.find("\"abc\""), std::string::npos);
  EXPECT_NE(parseCommandLine({"-port", "99999999999999999999"}).error.find("out of range"), std::string::npos);
  EXPECT_NE(parseCommandLine({"-max-requests"}).error.find("-max-requests"), std::string::npos);
}

TEST(UsageText, ListsTheOptionsAlphabetically) {
  EXPECT_EQ(usageText("/tmp/x/harrowbay"),
            "Usage of /tmp/x/harrowbay:\n"
            "  -max-requests int\n"
            "    \tMaximum number of captured requests in memory (default 1000)\n"
            "  -port int\n"
            "    \tProxy and web server port (default 8080)\n"
            "  -redirect string\n"
            "    \tProcess name to redirect (e.g., myapp.exe)\n"
            "  -redirect-http-port int\n"
            "    \tPort for redirected HTTP traffic (same as -port by default) (default 8080)\n"
            "  -redirect-tls-port int\n"
            "    \tPort for redirected HTTPS/TLS traffic (default 8081)\n");
}

}  // namespace
}  // namespace harrowbay::config
