#include "web/serve_content.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>

#include "media/thumbnail.hpp"
#include "web/replies.hpp"

namespace harrowbay::web {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto comma = s.find(',');
    out.push_back(trim(s.substr(0, comma)));
    if (comma == std::string_view::npos) return out;
    s.remove_prefix(comma + 1);
  }
}

// An entity tag, W/"x" or "x".
bool isEntityTag(std::string_view t) {
  if (t.starts_with("W/")) t.remove_prefix(2);
  return t.size() >= 2 && t.front() == '"' && t.back() == '"' &&
         t.substr(1, t.size() - 2).find('"') == std::string_view::npos;
}

enum class Cond { none, yes, no };

// With no entity tag of ours, only "*" can match; a malformed list stops the scan.
Cond listHasStar(std::string_view header) {
  if (header.empty()) return Cond::none;
  for (auto tok : splitComma(header)) {
    if (tok.empty()) continue;
    if (tok == "*") return Cond::yes;
    if (!isEntityTag(tok)) break;
  }
  return Cond::no;
}

std::string randomBoundary() {
  std::random_device rd;
  std::string out;
  for (int i = 0; i < 30; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

}  // namespace

std::string contentTypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/x-icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  for (auto& [e, type] : types) {
    if (ext == e) return std::string(type);
  }
  return {};
}

Result<std::vector<ByteRange>> parseRange(std::string_view header, std::uint64_t usize) {
  std::vector<ByteRange> ranges;
  if (header.empty()) return ranges;
  constexpr std::string_view prefix = "bytes=";
  if (!header.starts_with(prefix)) return Error("invalid range");
  auto size = static_cast<std::int64_t>(usize);
  bool noOverlap = false;
  for (auto spec : splitComma(header.substr(prefix.size()))) {
    if (spec.empty()) continue;
    auto dash = spec.find('-');
    if (dash == std::string_view::npos) return Error("invalid range");
    auto first = trim(spec.substr(0, dash)), last = trim(spec.substr(dash + 1));
    std::int64_t start = 0, length = 0;
    if (first.empty()) {
      // "-N": the last N bytes.
      std::int64_t n = 0;
      if (last.empty() || last.front() == '-' || !parseInt(last, n) || n < 0) return Error("invalid range");
      n = std::min(n, size);
      start = size - n;
      length = n;
    } else {
      if (!parseInt(first, start) || start < 0) return Error("invalid range");
      if (start >= size) {
        noOverlap = true;
        continue;
      }
      if (last.empty()) {
        length = size - start;
      } else {
        std::int64_t end = 0;
        if (!parseInt(last, end) || start > end) return Error("invalid range");
        end = std::min(end, size - 1);
        length = end - start + 1;
      }
    }
    ranges.push_back({static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(length)});
  }
  if (noOverlap && ranges.empty()) return Error("invalid range: failed to overlap");
  return ranges;
}

void serveContent(http::ResponseWriter& w, const http::Request& req, std::string_view name, std::string_view content) {
  auto& h = w.header();
  bool getOrHead = req.method == "GET" || req.method == "HEAD";
  std::string type = h.get("Content-Type");
  if (!h.has("Content-Type")) {
    type = contentTypeByExtension(name);
    if (type.empty()) type = media::sniffContentType(content.substr(0, 512));
    h.set("Content-Type", type);
  }

  if (listHasStar(req.headers.get("If-Match")) == Cond::no) {
    w.writeHeader(412);
    return;
  }
  if (listHasStar(req.headers.get("If-None-Match")) == Cond::yes) {
    if (getOrHead) {
      h.del("Content-Type");
      h.del("Content-Length");
      h.del("Content-Encoding");
      w.writeHeader(304);
    } else {
      w.writeHeader(412);
    }
    return;
  }
  std::string rangeHeader = req.headers.get("Range");
  // No entity tag and no date of ours can satisfy If-Range: the whole file goes out.
  if (getOrHead && !req.headers.get("If-Range").empty()) rangeHeader.clear();

  const std::uint64_t size = content.size();
  auto parsed = parseRange(rangeHeader, size);
  if (!parsed.ok()) {
    const Error& err = parsed.error();
    if (err.text() == "invalid range: failed to overlap") h.set("Content-Range", fmt::format("bytes */{}", size));
    httpError(w, err.text(), 416);
    return;
  }
  std::vector<ByteRange> ranges = *std::move(parsed);
  std::uint64_t total = 0;
  for (auto& r : ranges) total += r.length;
  if (total > size) ranges.clear();  // asking for more than the file is a sign of abuse

  h.set("Accept-Ranges", "bytes");
  std::string multipart;
  std::string_view body = content;
  int status = 200;
  if (ranges.size() == 1) {
    auto& r = ranges[0];
    status = 206;
    h.set("Content-Range", fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    body = content.substr(r.start, r.length);
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = randomBoundary();
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      auto& r = ranges[i];
      multipart += fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n",
                               i == 0 ? "" : "\r\n", boundary, r.start, r.start + r.length - 1, size, type);
      multipart.append(content.substr(r.start, r.length));
    }
    multipart += fmt::format("\r\n--{}--\r\n", boundary);
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    body = multipart;
  }
  h.set("Content-Length", std::to_string(body.size()));
  w.writeHeader(status);
  if (req.method != "HEAD") w.write(body);
}

}  // namespace harrowbay::web
