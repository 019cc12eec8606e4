#include <algorithm>

#include "http/http.hpp"
#include "http/header_text.hpp"

namespace harrowbay::http {

namespace {

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFold(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (equalFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
  del(name);
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFold(f.first, name); });
}

bool Headers::hasToken(std::string_view name, std::string_view token) const {
  return std::ranges::any_of(tokens(name), [&](std::string_view t) { return equalFold(t, token); });
}

std::vector<std::string_view> Headers::tokens(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Field& f : fields_) {
    if (!equalFold(f.first, name)) continue;
    std::string_view rest = f.second;
    while (true) {
      std::size_t comma = rest.find(',');
      std::string_view token = trimSpace(rest.substr(0, comma));
      if (!token.empty()) out.push_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  appendCanonicalHeaderKey(out, name);
  return out;
}

}  // namespace harrowbay::http
