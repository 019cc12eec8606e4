#include "base/json_writer.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

namespace harrowbay {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// ASCII bytes that go out unchanged; everything else needs a look.
constexpr std::array<bool, 256> makeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}
constexpr std::array<bool, 256> kSafe = makeSafeTable();

// Bodies are scanned eight bytes at a time. Each test below flags a byte by setting its
// high bit; a borrow can only flag bytes after a true hit, so the first flag is exact.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

constexpr std::uint64_t zeroBytes(std::uint64_t v) { return (v - kOnes) & ~v & kHighs; }
constexpr std::uint64_t bytesEqual(std::uint64_t v, unsigned char c) { return zeroBytes(v ^ (kOnes * c)); }
constexpr std::uint64_t bytesBelow0x20(std::uint64_t v) { return (v - kOnes * 0x20) & ~v & kHighs; }

// Byte 0 in the lowest bits whatever the machine's byte order.
std::uint64_t loadLittleEndian(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    std::uint64_t swapped = 0;
    for (int k = 0; k < 8; ++k) swapped = (swapped << 8) | ((v >> (8 * k)) & 0xFF);
    v = swapped;
  }
  return v;
}

// Index of the first of the eight bytes at p that is not plain safe ASCII, or 8.
unsigned firstUnsafeInWord(const unsigned char* p) {
  const std::uint64_t v = loadLittleEndian(p);
  const std::uint64_t flags = (v & kHighs) | bytesBelow0x20(v) | bytesEqual(v, '"') | bytesEqual(v, '\\') |
                              bytesEqual(v, '<') | bytesEqual(v, '>') | bytesEqual(v, '&');
  return flags ? static_cast<unsigned>(std::countr_zero(flags)) / 8 : 8;
}

bool isContinuation(unsigned char b, unsigned char lo = 0x80, unsigned char hi = 0xBF) { return b >= lo && b <= hi; }

// Length of the valid UTF-8 sequence starting at p[0] (a byte >= 0x80), or 0 when invalid.
// Overlong forms, surrogates and code points above U+10FFFF are invalid.
std::size_t utf8SequenceLength(const unsigned char* p, std::size_t avail) {
  const unsigned char b = p[0];
  if (b >= 0xC2 && b <= 0xDF) return avail >= 2 && isContinuation(p[1]) ? 2 : 0;
  if (b >= 0xE0 && b <= 0xEF) {
    if (avail < 3) return 0;
    unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    unsigned char hi = b == 0xED ? 0x9F : 0xBF;
    return isContinuation(p[1], lo, hi) && isContinuation(p[2]) ? 3 : 0;
  }
  if (b >= 0xF0 && b <= 0xF4) {
    if (avail < 4) return 0;
    unsigned char lo = b == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = b == 0xF4 ? 0x8F : 0xBF;
    return isContinuation(p[1], lo, hi) && isContinuation(p[2]) && isContinuation(p[3]) ? 4 : 0;
  }
  return 0;
}

// Writes straight into the string's storage: std::string::append checks and may grow the
// capacity on every call, which dominates when escapes are frequent (HTML, JSON bodies).
class StringSink {
 public:
  StringSink(std::string& s, std::size_t expected) : s_(s), start_(s.size()), used_(s.size()) {
    s_.resize(used_ + expected);
  }
  ~StringSink() { s_.resize(used_); }
  StringSink(const StringSink&) = delete;
  StringSink& operator=(const StringSink&) = delete;

  void put(const char* p, std::size_t n) {
    if (s_.size() - used_ < n) grow(n);
    std::memcpy(s_.data() + used_, p, n);
    used_ += n;
  }
  template <std::size_t N>
  void put(const char (&literal)[N]) {
    put(literal, N - 1);
  }

 private:
  // Kept out of put() so that put() stays small enough to inline. Grows by this string's own
  // length, not the whole document's: inside a large document (a list of records, a HAR
  // export) doubling everything would zero-fill megabytes for every long string.
  void grow(std::size_t n) { s_.resize(used_ + std::max(n, used_ - start_ + 64)); }

  std::string& s_;
  std::size_t start_;
  std::size_t used_;
};

void putAsciiEscape(StringSink& out, unsigned char b) {
  switch (b) {
    case '"':
      out.put("\\\"");
      return;
    case '\\':
      out.put("\\\\");
      return;
    case '\b':
      out.put("\\b");
      return;
    case '\f':
      out.put("\\f");
      return;
    case '\n':
      out.put("\\n");
      return;
    case '\r':
      out.put("\\r");
      return;
    case '\t':
      out.put("\\t");
      return;
    default: {
      const char esc[] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 0xF]};
      out.put(esc, sizeof esc);
    }
  }
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  StringSink sink(out, n + n / 8 + 16);
  sink.put("\"");
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  auto flush = [&] { sink.put(s.data() + start, i - start); };
  while (i < n) {
    while (i + 8 <= n) {
      const unsigned skip = firstUnsafeInWord(p + i);
      i += skip;
      if (skip < 8) break;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (kSafe[b]) {
        ++i;
        continue;
      }
      flush();
      putAsciiEscape(sink, b);
      start = ++i;
      continue;
    }
    const std::size_t len = utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      sink.put("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && b == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      flush();
      sink.put(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  sink.put("\"");
}

JsonWriter::JsonWriter(std::string& out, int indent) : out_(out), indent_(indent < 0 ? 0 : indent) {}

void JsonWriter::newline() {
  if (indent_ == 0) return;
  out_.push_back('\n');
  out_.append(levels_.size() * static_cast<std::size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (!level.empty) out_.push_back(',');
  level.empty = false;
  newline();
}

void JsonWriter::beginObject() {
  beforeValue();
  out_.push_back('{');
  levels_.push_back({false, true});
}

void JsonWriter::endObject() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) newline();
  out_.push_back('}');
}

void JsonWriter::beginArray() {
  beforeValue();
  out_.push_back('[');
  levels_.push_back({true, true});
}

void JsonWriter::endArray() {
  const bool empty = levels_.back().empty;
  levels_.pop_back();
  if (!empty) newline();
  out_.push_back(']');
}

void JsonWriter::key(std::string_view name) {
  beforeValue();
  appendJsonString(out_, name);
  out_.push_back(':');
  if (indent_ > 0) out_.push_back(' ');
  afterKey_ = true;
}

void JsonWriter::string(std::string_view value) {
  beforeValue();
  appendJsonString(out_, value);
}

void JsonWriter::integer(std::int64_t value) {
  beforeValue();
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, res.ptr);
}

void JsonWriter::number(double value) {
  beforeValue();
  // JSON has no NaN or infinity; null keeps the document readable.
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  const double abs = std::fabs(value);
  const bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[40];
  auto res =
      std::to_chars(buf, buf + sizeof buf, value, exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t len = static_cast<std::size_t>(res.ptr - buf);
  // "1e-07" -> "1e-7", the shorter form JavaScript also writes.
  if (exponent && len >= 4 && buf[len - 4] == 'e' && buf[len - 3] == '-' && buf[len - 2] == '0') {
    buf[len - 2] = buf[len - 1];
    --len;
  }
  out_.append(buf, len);
}

void JsonWriter::boolean(bool value) {
  beforeValue();
  out_.append(value ? "true" : "false");
}

void JsonWriter::null() {
  beforeValue();
  out_.append("null");
}

}  // namespace harrowbay
