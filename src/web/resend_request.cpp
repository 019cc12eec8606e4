#include "web/resend_request.hpp"

#include <boost/json/parser.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "http/header_text.hpp"
#include "base/ascii.hpp"

namespace harrowbay::web {

namespace {

std::string_view kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// null leaves the field as it was.
bool readString(const boost::json::value& v, std::string_view field, std::string& out, Error& err) {
  if (v.is_null()) return true;
  if (!v.is_string()) {
    err = Error(fmt::format("cannot unmarshal {} into field {} of type string", kindName(v), field));
    return false;
  }
  out = std::string(v.get_string());
  return true;
}

}  // namespace

bool decodeResendRequest(std::string_view text, resendRequest& out, Error& err) {
  boost::json::parser parser;
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (ec) {
    err = Error(ec.message());
    return false;
  }
  boost::json::value root = parser.release();
  if (root.is_null()) return true;
  if (!root.is_object()) {
    err = Error(fmt::format("cannot unmarshal {} into a replay request", kindName(root)));
    return false;
  }
  static constexpr std::string_view fields[] = {"method", "url", "headers", "body"};
  for (const auto& [key, value] : root.get_object()) {
    std::string_view field;
    for (auto f : fields) {
      if (key == f) field = f;
    }
    for (auto f : fields) {
      if (field.empty() && equalsIgnoreCase(key, f)) field = f;
    }
    if (field == "method" && !readString(value, field, out.method, err)) return false;
    if (field == "url" && !readString(value, field, out.url, err)) return false;
    if (field == "body" && !readString(value, field, out.body, err)) return false;
    if (field == "headers") {
      if (value.is_null()) continue;
      if (!value.is_object()) {
        err = Error(fmt::format("cannot unmarshal {} into field headers of type map[string]string", kindName(value)));
        return false;
      }
      for (const auto& [name, v] : value.get_object()) {
        std::string s;
        if (!readString(v, "headers", s, err)) return false;
        out.headers.emplace_back(std::string(name), std::move(s));
      }
    }
  }
  return true;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return http::isTokenChar(c); });
}

bool checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers, Error& err) {
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) {
      err = Error(fmt::format("invalid header field name {:?}", name));
      return false;
    }
    auto isControl = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    if (std::any_of(value.begin(), value.end(), isControl)) {
      err = Error(fmt::format("invalid header field value for {:?}", name));
      return false;
    }
  }
  return true;
}

}  // namespace harrowbay::web
