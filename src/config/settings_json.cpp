#include "config/settings_json.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include <limits>

namespace harrowbay::config {

namespace {

using boost::json::string_view;
using boost::system::error_code;

enum class Field { none, port, maxRequests, redirect, redirectHTTPPort, redirectTLSPort, preferHTTP2 };

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Field fieldFor(std::string_view key) {
  // The known keys differ even ignoring case, so one pass covers both the exact and the
  // case-insensitive match.
  static constexpr std::pair<std::string_view, Field> keys[] = {
      {"port", Field::port},
      {"max_requests", Field::maxRequests},
      {"redirect", Field::redirect},
      {"redirect_http_port", Field::redirectHTTPPort},
      {"redirect_tls_port", Field::redirectTLSPort},
      {"preferHTTP2", Field::preferHTTP2},
  };
  for (const auto& [name, field] : keys)
    if (equalsIgnoringCase(key, name)) return field;
  return Field::none;
}

// Streams the document: only members of the top-level object are looked at, so a key that
// occurs twice is simply assigned twice, in document order.
class SettingsHandler {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit SettingsHandler(SettingsFile& out) : out_(out) {}

  const std::string& problem() const { return problem_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    if (depth_ == 1 && field_ != Field::none) return wrongKind("object", ec);
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code& ec) {
    if (depth_ == 0) return fail("the settings must be a JSON object, not an array", ec);
    if (depth_ == 1 && field_ != Field::none) return wrongKind("array", ec);
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }

  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_.append(s.data(), s.size());
      field_ = fieldFor(key_);
      key_.clear();
    }
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code&) {
    if (atMember()) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (depth_ == 0) return fail("the settings must be a JSON object, not a string", ec);
    if (!atMember()) return true;
    if (field_ != Field::redirect) return wrongKind("string", ec);
    text_.append(s.data(), s.size());
    out_.redirect = std::move(text_);
    text_.clear();
    return true;
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(int64_t i, string_view, error_code& ec) { return setInteger(i, ec); }
  bool on_uint64(uint64_t, string_view literal, error_code& ec) {
    if (!atMember()) return notObject("a number", ec);
    if (!integerField()) return wrongKind("number", ec);
    return fail(fmt::format("\"{}\": {} is out of range for an integer", keyName(),
                            std::string_view(literal.data(), literal.size())),
                ec);
  }
  bool on_double(double, string_view literal, error_code& ec) {
    if (!atMember()) return notObject("a number", ec);
    if (!integerField()) return wrongKind("number", ec);
    return fail(
        fmt::format("\"{}\": {} is not an integer", keyName(), std::string_view(literal.data(), literal.size())), ec);
  }
  bool on_bool(bool b, error_code& ec) {
    if (!atMember()) return notObject("a boolean", ec);
    if (field_ != Field::preferHTTP2) return wrongKind("boolean", ec);
    out_.preferHTTP2 = b;
    return true;
  }
  bool on_null(error_code&) { return true; }  // null sets nothing, at the top as below

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  // A value of a known field of the top-level object.
  bool atMember() const { return depth_ == 1 && field_ != Field::none; }
  bool integerField() const { return field_ != Field::redirect && field_ != Field::preferHTTP2; }

  // Scalars at the top level are not settings; scalars deeper down or under unknown keys
  // are skipped.
  bool notObject(const char* what, error_code& ec) {
    if (depth_ == 0) return fail(fmt::format("the settings must be a JSON object, not {}", what), ec);
    return true;
  }

  bool setInteger(int64_t value, error_code& ec) {
    if (!atMember()) return notObject("a number", ec);
    switch (field_) {
      case Field::port:
        out_.port = value;
        break;
      case Field::maxRequests:
        out_.maxRequests = value;
        break;
      case Field::redirectHTTPPort:
        out_.redirectHTTPPort = value;
        break;
      case Field::redirectTLSPort:
        out_.redirectTLSPort = value;
        break;
      default:
        return wrongKind("number", ec);
    }
    return true;
  }

  const char* keyName() const {
    switch (field_) {
      case Field::port:
        return "port";
      case Field::maxRequests:
        return "max_requests";
      case Field::redirect:
        return "redirect";
      case Field::redirectHTTPPort:
        return "redirect_http_port";
      case Field::redirectTLSPort:
        return "redirect_tls_port";
      case Field::preferHTTP2:
        return "preferHTTP2";
      default:
        return "";
    }
  }

  bool wrongKind(const char* got, error_code& ec) {
    const char* want = field_ == Field::redirect      ? "a string"
                       : field_ == Field::preferHTTP2 ? "a boolean"
                                                      : "an integer";
    return fail(fmt::format("\"{}\": expected {}, got {}", keyName(), want, got), ec);
  }

  bool fail(std::string text, error_code& ec) {
    problem_ = std::move(text);
    ec = boost::json::error::syntax;  // stops the parser; problem_ carries the reason
    return false;
  }

  SettingsFile& out_;
  int depth_ = 0;
  Field field_ = Field::none;
  std::string key_;
  std::string text_;
  std::string problem_;
};

}  // namespace

Error parseSettings(std::string_view content, SettingsFile& out) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (content.substr(0, bom.size()) == bom) content.remove_prefix(bom.size());

  SettingsFile parsed;
  boost::json::basic_parser<SettingsHandler> parser(boost::json::parse_options{}, parsed);
  error_code ec;
  std::size_t used = parser.write_some(false, content.data(), content.size(), ec);
  if (!parser.handler().problem().empty()) return Error(parser.handler().problem());
  if (ec) return Error(fmt::format("{} at offset {}", ec.message(), used));
  if (used < content.size()) return Error(fmt::format("unexpected text after the JSON value at offset {}", used));
  out = std::move(parsed);
  return {};
}

}  // namespace harrowbay::config
