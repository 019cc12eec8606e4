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
Error readString(const boost::json::value& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Error();
  if (!v.is_string()) return Error(fmt::format("cannot unmarshal {} into field {} of type string", kindName(v), field));
  out = std::string(v.get_string());
  return Error();
}

}  // namespace

Result<resendRequest> decodeResendRequest(std::string_view text) {
  boost::json::parser parser;
  boost::system::error_code ec;
  parser.write_some(text.data(), text.size(), ec);
  if (ec) return Error(ec.message());
  boost::json::value root = parser.release();
  resendRequest out;
  if (root.is_null()) return out;
  if (!root.is_object()) return Error(fmt::format("cannot unmarshal {} into a replay request", kindName(root)));
  static constexpr std::string_view fields[] = {"method", "url", "headers", "body"};
  for (const auto& [key, value] : root.get_object()) {
    std::string_view field;
    for (auto f : fields) {
      if (key == f) field = f;
    }
    for (auto f : fields) {
      if (field.empty() && equalsIgnoreCase(key, f)) field = f;
    }
    Error err;
    if (field == "method") err = readString(value, field, out.method);
    if (field == "url") err = readString(value, field, out.url);
    if (field == "body") err = readString(value, field, out.body);
    if (err) return err;
    if (field == "headers") {
      if (value.is_null()) continue;
      if (!value.is_object())
        return Error(fmt::format("cannot unmarshal {} into field headers of type map[string]string", kindName(value)));
      for (const auto& [name, v] : value.get_object()) {
        std::string s;
        if (Error bad = readString(v, "headers", s)) return bad;
        out.headers.emplace_back(std::string(name), std::move(s));
      }
    }
  }
  return out;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return http::isTokenChar(c); });
}

Error checkHeaders(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (!isToken(name)) return Error(fmt::format("invalid header field name {:?}", name));
    auto isControl = [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; };
    if (std::any_of(value.begin(), value.end(), isControl))
      return Error(fmt::format("invalid header field value for {:?}", name));
  }
  return Error();
}

}  // namespace harrowbay::web
