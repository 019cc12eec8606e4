#include "http/header_text.hpp"

#include <array>

namespace harrowbay::http {

namespace {

constexpr unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }
constexpr unsigned char upper(unsigned char c) { return c >= 'a' && c <= 'z' ? c - 32 : c; }
constexpr bool isAlnum(int c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr std::array<bool, 256> makeTable(std::string_view extra) {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = isAlnum(c);
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}

constexpr auto kToken = makeTable("!#$%&'*+-.^_`|~");
constexpr auto kHost = makeTable("!$%&'()*+,-.:;=[]_~");

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool isTokenChar(unsigned char c) { return kToken[c]; }

void appendCanonicalHeaderKey(std::string& out, std::string_view name) {
  for (char c : name) {
    if (!kToken[static_cast<unsigned char>(c)]) {
      out.append(name);
      return;
    }
  }
  bool upperNext = true;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    out.push_back(static_cast<char>(upperNext ? upper(b) : lower(b)));
    upperNext = c == '-';
  }
}

void appendHeaderValue(std::string& out, std::string_view value) {
  std::size_t start = out.size();
  out.append(value);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
  }
}

bool validHostHeader(std::string_view host) {
  for (char c : host) {
    if (!kHost[static_cast<unsigned char>(c)]) return false;
  }
  return true;
}

}  // namespace harrowbay::http
