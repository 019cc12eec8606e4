#include "storage/record_search.hpp"

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>

namespace harrowbay::storage {

namespace {

unsigned char lower(char c) { return static_cast<unsigned char>(std::tolower(static_cast<unsigned char>(c))); }

// Boyer-Moore-Horspool over the ASCII-lowered text: bodies run to a megabyte each.
class Finder {
 public:
  explicit Finder(std::string_view needle)
      : needle_(needle),
        searcher_(
            needle_.begin(), needle_.end(), [](char c) { return std::hash<unsigned char>{}(lower(c)); },
            [](char a, char b) { return lower(a) == lower(b); }) {}

  bool in(std::string_view text) const { return std::search(text.begin(), text.end(), searcher_) != text.end(); }

  bool inHeaders(const std::optional<HeaderMap>& headers) const {
    if (!headers) return false;
    std::string line;
    for (const auto& [name, values] : *headers) {
      for (const auto& value : values) {
        line.assign(name).append(": ").append(value);
        if (in(line)) return true;
      }
      if (values.empty() && in(name)) return true;
    }
    return false;
  }

 private:
  std::string needle_;
  std::boyer_moore_horspool_searcher<std::string::const_iterator, std::function<std::size_t(char)>,
                                     std::function<bool(char, char)>>
      searcher_;
};

}  // namespace

bool recordContains(const RequestRecord& record, std::string_view needle) {
  if (needle.empty()) return false;
  const Finder find(needle);
  const auto resp = record.response();
  return find.inHeaders(record.RequestHeaders) || find.in(record.requestBody(*resp)) ||
         find.inHeaders(resp->ResponseHeaders) || find.in(resp->ResponseBody);
}

}  // namespace harrowbay::storage
