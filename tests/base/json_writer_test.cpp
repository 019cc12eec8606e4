#include "base/json_writer.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harrowbay {
namespace {

std::string jsonQuoted(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

struct EscapeCase {
  const char* name;
  std::string input;
  std::string want;
};

TEST(AppendJsonString, Escapes) {
  const EscapeCase cases[] = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html", "<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"delete passes", "\x7f", "\"\x7f\""},
      {"slash passes", "a/b", R"("a/b")"},
      {"line separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"neighbour of U+2028 passes", "\u2027\u202a", "\"\u2027\u202a\""},
      {"valid multibyte", "h\u00e9llo \u4e16\u754c \U0001F600", "\"h\u00e9llo \u4e16\u754c \U0001F600\""},
      {"literal U+FFFD passes", "\ufffd", "\"\ufffd\""},
      {"lone continuation", "a\x80z", R"("a\ufffdz")"},
      {"lone lead byte", "\xc3", R"("\ufffd")"},
      {"truncated 3-byte", "\xe2\x82", R"("\ufffd\ufffd")"},
      {"truncated 4-byte then ascii", "\xf0\x9f\x98x", R"("\ufffd\ufffd\ufffdx")"},
      {"overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"overlong 3-byte", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
      {"overlong 4-byte", "\xf0\x80\x80\xaf", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"f5 and ff", "\xf5\xff", R"("\ufffd\ufffd")"},
      {"largest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\""},
      {"binary", std::string("\x89PNG\r\n\x1a\n", 8), R"("\ufffdPNG\r\n\u001a\n")"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonQuoted(c.input), c.want) << c.name;
}

// The bulk scan reads eight bytes at a time: every special byte must be caught at every
// position of a word and across word edges.
TEST(AppendJsonString, SpecialByteAtEveryOffset) {
  const std::pair<std::string, std::string> specials[] = {
      {"<", "\\u003c"},      {">", "\\u003e"},
      {"&", "\\u0026"},      {"\"", "\\\""},
      {"\\", "\\\\"},        {"\n", "\\n"},
      {"\x1f", "\\u001f"},   {std::string(1, '\0'), "\\u0000"},
      {"\x80", "\\ufffd"},   {"\xc3\xa9", "\xc3\xa9"},
      {"\u2028", "\\u2028"},
  };
  for (const auto& [raw, esc] : specials) {
    for (std::size_t offset = 0; offset < 20; ++offset) {
      std::string input(offset, 'a');
      input += raw;
      input += std::string(20, 'b');
      std::string want = "\"" + std::string(offset, 'a') + esc + std::string(20, 'b') + "\"";
      EXPECT_EQ(jsonQuoted(input), want) << "byte " << esc << " at offset " << offset;
    }
  }
}

TEST(AppendJsonString, MegabyteBody) {
  std::string body(1 << 20, 'x');
  body[1000] = '<';
  body[(1 << 20) - 1] = '\xff';
  const std::string out = jsonQuoted(body);
  ASSERT_EQ(out.size(), (1u << 20) + 2 + 5 + 5);
  EXPECT_EQ(out.substr(1000, 8), "x\\u003cx");
  EXPECT_EQ(out.substr(out.size() - 8), "x\\ufffd\"");
  EXPECT_EQ(out.find_first_not_of('x', 1007), out.size() - 7);
}

TEST(AppendJsonString, AppendsToExistingText) {
  std::string out = "prefix:";
  appendJsonString(out, "v");
  EXPECT_EQ(out, "prefix:\"v\"");
}

void writeSample(JsonWriter& w) {
  w.beginObject();
  w.key("name");
  w.string("a<b");
  w.key("n");
  w.integer(-42);
  w.key("list");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.key("x");
  w.null();
  w.endObject();
  w.boolean(true);
  w.endArray();
  w.key("emptyObject");
  w.beginObject();
  w.endObject();
  w.key("emptyArray");
  w.beginArray();
  w.endArray();
  w.key("f");
  w.boolean(false);
  w.endObject();
}

TEST(JsonWriter, CompactLayout) {
  std::string out;
  JsonWriter w(out);
  writeSample(w);
  EXPECT_EQ(out,
            R"({"name":"a\u003cb","n":-42,"list":[1,{"x":null},true],"emptyObject":{},"emptyArray":[],"f":false})");
}

TEST(JsonWriter, IndentedLayout) {
  std::string out;
  JsonWriter w(out, 2);
  writeSample(w);
  EXPECT_EQ(out, R"({
  "name": "a\u003cb",
  "n": -42,
  "list": [
    1,
    {
      "x": null
    },
    true
  ],
  "emptyObject": {},
  "emptyArray": [],
  "f": false
})");
}

TEST(JsonWriter, TopLevelScalarsAndArrays) {
  std::string out;
  JsonWriter(out).string("x");
  EXPECT_EQ(out, R"("x")");

  out.clear();
  JsonWriter w(out, 4);
  w.beginArray();
  w.beginArray();
  w.endArray();
  w.integer(7);
  w.endArray();
  EXPECT_EQ(out, "[\n    [],\n    7\n]");
}

TEST(JsonWriter, Numbers) {
  const std::pair<double, const char*> cases[] = {
      {153, "153"},
      {0, "0"},
      {-0.0, "-0"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012345678.0, "123456789012345680"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-2.5e300, "-2.5e+300"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [value, want] : cases) {
    std::string out;
    JsonWriter(out).number(value);
    EXPECT_EQ(out, want) << value;
  }
}

TEST(JsonWriter, IntegerLimits) {
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  w.integer(INT64_MIN);
  w.integer(INT64_MAX);
  w.endArray();
  EXPECT_EQ(out, "[-9223372036854775808,9223372036854775807]");
}

}  // namespace
}  // namespace harrowbay
