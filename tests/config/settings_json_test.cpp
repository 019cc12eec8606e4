#include "config/settings_json.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace harrowbay::config {
namespace {

struct Accepted {
  const char* name;
  std::string content;
  SettingsFile want;
};

TEST(ParseSettings, AcceptsAndReadsValues) {
  const int64_t minInt = std::numeric_limits<int64_t>::min();
  const Accepted cases[] = {
      {"empty object", "{}", {}},
      {"null document", "null", {}},
      {"surrounding whitespace", " \r\n\t{ } \n", {}},
      {"complete file",
       R"({"port": 9090, "max_requests": 5000, "redirect": "myapp.exe", "redirect_http_port": 9090, "redirect_tls_port": 9443})",
       {9090, 5000, "myapp.exe", 9090, 9443}},
      {"keys in capitals",
       R"({"PORT": 1, "Max_Requests": 2, "REDIRECT": "x", "Redirect_HTTP_Port": 3, "redirect_TLS_port": 4})",
       {1, 2, "x", 3, 4}},
      {"later duplicate wins, in document order", R"({"port": 1, "PORT": 2, "port": 3})", {3, 0, "", 0, 0}},
      {"null sets nothing", R"({"port": null, "redirect": null})", {}},
      {"zero and negative are read as written", R"({"port": 0, "max_requests": -1})", {0, -1, "", 0, 0}},
      {"most negative integer", R"({"port": -9223372036854775808})", {minInt, 0, "", 0, 0}},
      {"negative zero is an integer", R"({"port": -0})", {}},
      {"unknown keys of any shape are skipped",
       R"({"extra": {"port": "text", "list": [1.5, true, {"redirect": 3}]}, "other": [1, "a"], "port": 7})",
       {7, 0, "", 0, 0}},
      {"escapes in text", R"({"redirect": "caf\u00e9 \"x\".exe"})", {0, 0, "caf\xC3\xA9 \"x\".exe", 0, 0}},
      {"byte-order mark", "\xEF\xBB\xBF{\"port\": 5}", {5, 0, "", 0, 0}},
      {"HTTP/2 preferred", R"({"preferHTTP2": true})", {0, 0, "", 0, 0, true}},
      {"HTTP/2 preference in other letter case", R"({"PREFERhttp2": true})", {0, 0, "", 0, 0, true}},
      {"HTTP/2 preference turned off again", R"({"preferHTTP2": true, "preferhttp2": false})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsFile got;
    got.port = 12345;  // must be replaced by a fresh record
    Error e = parseSettings(c.content, got);
    ASSERT_FALSE(e) << e.text();
    EXPECT_EQ(got.port, c.want.port);
    EXPECT_EQ(got.maxRequests, c.want.maxRequests);
    EXPECT_EQ(got.redirect, c.want.redirect);
    EXPECT_EQ(got.redirectHTTPPort, c.want.redirectHTTPPort);
    EXPECT_EQ(got.redirectTLSPort, c.want.redirectTLSPort);
    EXPECT_EQ(got.preferHTTP2, c.want.preferHTTP2);
  }
}

TEST(ParseSettings, RejectsWithAReasonAndLeavesTheRecordAlone) {
  const std::pair<const char*, std::string> cases[] = {
      {"empty file", ""},
      {"only a byte-order mark", "\xEF\xBB\xBF"},
      {"text for a number", R"({"port": "8080"})"},
      {"fraction", R"({"port": 1.5})"},
      {"integral fraction", R"({"max_requests": 1.0})"},
      {"exponent", R"({"port": 1e2})"},
      {"above the signed range", R"({"port": 9223372036854775808})"},
      {"far above any integer", R"({"port": 99999999999999999999999})"},
      {"below the signed range", R"({"port": -9223372036854775809})"},
      {"number for text", R"({"redirect": 5})"},
      {"boolean for a number", R"({"port": true})"},
      {"boolean for text", R"({"redirect": false})"},
      {"object for a number", R"({"port": {}})"},
      {"array for text", R"({"redirect": ["a"]})"},
      {"text after the value", R"({"port": 1} x)"},
      {"second document", "{} {}"},
      {"trailing comma", R"({"port": 1,})"},
      {"comment", "{/* c */}"},
      {"unterminated", R"({"port": 1)"},
      {"array document", "[]"},
      {"number document", "5"},
      {"text document", R"("port")"},
      {"boolean document", "true"},
      {"byte-order mark twice", "\xEF\xBB\xBF\xEF\xBB\xBF{}"},
      {"bad value after a good one", R"({"port": 9, "redirect": 1})"},
      {"text for a boolean", R"({"preferHTTP2": "true"})"},
      {"number for a boolean", R"({"preferHTTP2": 1})"},
      {"fraction for a boolean", R"({"preferHTTP2": 1.5})"},
      {"huge number for a boolean", R"({"preferHTTP2": 99999999999999999999})"},
  };
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    SettingsFile got;
    got.port = 42;
    Error e = parseSettings(content, got);
    ASSERT_TRUE(e);
    EXPECT_FALSE(e.text().empty());
    EXPECT_EQ(got.port, 42);
  }
}

TEST(ParseSettings, ErrorNamesTheOffendingKey) {
  SettingsFile got;
  Error e = parseSettings(R"({"Port": "x"})", got);
  ASSERT_TRUE(e);
  EXPECT_NE(e.text().find("\"port\""), std::string::npos) << e.text();
}

TEST(ParseSettings, BooleanKeyErrorAsksForABoolean) {
  SettingsFile got;
  Error e = parseSettings(R"({"preferhttp2": 1})", got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.text(), "\"preferHTTP2\": expected a boolean, got number");
}

TEST(ParseSettings, DeepNestingFailsCleanly) {
  std::string deep = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  SettingsFile got;
  EXPECT_TRUE(parseSettings(deep, got));
}

}  // namespace
}  // namespace harrowbay::config
