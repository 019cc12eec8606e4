#pragma once
// URLs as the rest of the code sees them; parsing is Boost.URL's.
#include <optional>
#include <string>
#include <string_view>

namespace harrowbay::http {

struct Url {
  std::string scheme;     // "" for a path-only (origin-form) target
  std::string host;       // the authority as written: host, or host:port; "[v6]:port" keeps its brackets
  std::string path;       // percent-decoded
  std::string rawPath;    // as written, escaped; str() and requestUri() escape path when this is empty
  std::string rawQuery;   // without the "?"
  bool hasQuery = false;  // a "?" was present, even with nothing after it

  // Standard text form: scheme "://" host escaped-path ["?" query]; path-only when there is no scheme.
  std::string str() const;
  // Path and query as they go on a request line ("/" when the path is empty).
  std::string requestUri() const;
};

// Parses an absolute URL or an origin-form target ("/a/b?c"). nullopt when it is not a valid URL.
std::optional<Url> parseUrl(std::string_view text);

}  // namespace harrowbay::http
