#include "http/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>

namespace harrowbay::http {

namespace urls = boost::urls;

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void appendPercent(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// Bytes that strict URL grammar refuses but browsers and other clients send unescaped in
// paths; they are escaped so that such requests still parse.
bool looseByte(unsigned char c) {
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
    case '[':
    case ']':
      return true;
    default:
      return c >= 0x80;
  }
}

std::string escapeLoose(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (looseByte(c)) {
      appendPercent(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// The query travels as received; only a space, which cannot stand on a request line, is escaped.
std::string escapeQuerySpaces(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == ' ') {
      out += "%20";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Where the path of "scheme:[//authority]path" starts.
std::size_t pathStart(std::string_view s) {
  std::size_t colon = s.find(':');
  if (colon == std::string_view::npos) return 0;
  if (s.substr(colon + 1, 2) != "//") return colon + 1;
  std::size_t slash = s.find('/', colon + 3);
  return slash == std::string_view::npos ? s.size() : slash;
}

// The port after the host holds digits only. (Boost.URL 1.81 lets "host:abc" through
// and drops the letters.)
bool portIsNumeric(std::string_view authority) {
  authority = authority.substr(authority.rfind('@') + 1);
  std::size_t hostEnd = authority.empty() || authority.front() != '[' ? 0 : authority.find(']');
  if (hostEnd == std::string_view::npos) return false;
  std::size_t colon = authority.find(':', hostEnd);
  if (colon == std::string_view::npos) return true;
  return authority.find_first_not_of("0123456789", colon + 1) == std::string_view::npos;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string escapedPath(const Url& u) {
  if (!u.rawPath.empty() || u.path.empty()) return u.rawPath;
  return urls::encode(u.path, urls::pchars + urls::grammar::lut_chars('/'));
}

}  // namespace

std::string Url::str() const {
  std::string out;
  if (!scheme.empty()) {
    out.append(scheme).append("://").append(host);
  } else if (!host.empty()) {
    out.append("//").append(host);
  }
  std::string p = escapedPath(*this);
  if (!host.empty() && !p.empty() && p.front() != '/') out.push_back('/');
  out.append(p);
  if (hasQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
  return out;
}

std::string Url::requestUri() const {
  std::string out = escapedPath(*this);
  if (out.empty()) out = "/";
  if (hasQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
  return out;
}

std::optional<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
  }
  // A fragment never travels to a server.
  text = text.substr(0, text.find('#'));
  if (text.empty()) return std::nullopt;

  Url u;
  if (text == "*") {
    u.path = u.rawPath = "*";
    return u;
  }
  std::size_t q = text.find('?');
  std::string_view beforeQuery = text.substr(0, q);
  if (q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = escapeQuerySpaces(text.substr(q + 1));
  }

  if (!beforeQuery.empty() && beforeQuery.front() == '/') {
    std::string path = escapeLoose(beforeQuery);
    auto parsed = urls::parse_origin_form(path);
    if (!parsed) return std::nullopt;
    u.rawPath = std::string(parsed->encoded_path());
    u.path = parsed->path();
    return u;
  }

  std::size_t split = pathStart(beforeQuery);
  std::string absolute(beforeQuery.substr(0, split));
  absolute += escapeLoose(beforeQuery.substr(split));
  auto parsed = urls::parse_uri(absolute);
  std::size_t authority = beforeQuery.find("://");
  if (!parsed || (authority != std::string_view::npos && authority < split &&
                  !portIsNumeric(beforeQuery.substr(authority + 3, split - authority - 3)))) {
    return std::nullopt;
  }
  u.scheme = toLower(parsed->scheme());
  if (parsed->has_authority()) u.host = std::string(parsed->encoded_host_and_port());
  u.rawPath = std::string(parsed->encoded_path());
  u.path = parsed->path();
  return u;
}

}  // namespace harrowbay::http
