#pragma once
// Answers with the bytes of one file: type by extension (or sniffed), single and multiple
// byte ranges, If-Match / If-None-Match / If-Range. Files carry no modification time or
// entity tag, so no Last-Modified or ETag is sent.
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "http/http.hpp"

namespace harrowbay::web {

// "text/html; charset=utf-8" for "a/index.html"; "" for an extension we do not know.
std::string contentTypeByExtension(std::string_view name);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Parses a Range header against a body of `size` bytes. An empty header gives no ranges.
// Errors: "invalid range", or "invalid range: failed to overlap" when no range lies inside.
Result<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t size);

void serveContent(http::ResponseWriter& w, const http::Request& req, std::string_view name, std::string_view content);

}  // namespace harrowbay::web
