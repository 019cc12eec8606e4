#include "http/http2_fields.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "http/header_text.hpp"

namespace harrowbay::http {

namespace {

bool connectionSpecific(std::string_view name, std::string_view value) {
  if (name == "te") return !equalFold(value, "trailers");
  return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
         name == "upgrade";
}

}  // namespace

void Http2Fields::add(std::string name, std::string value) {
  auto& [n, v] = fields_.emplace_back(std::move(name), std::move(value));
  nva_.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                  v.size(), NGHTTP2_NV_FLAG_NONE});
}

void Http2Fields::addAll(const Headers& headers, const std::function<bool(std::string_view name)>& leaveOut) {
  for (const auto& [name, value] : headers.fields()) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower.empty() || lower.front() == ':' || connectionSpecific(lower, value) || (leaveOut && leaveOut(lower))) {
      continue;
    }
    add(std::move(lower), value);
  }
}

bool Http2Fields::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const auto& field) { return field.first == name; });
}

}  // namespace harrowbay::http
