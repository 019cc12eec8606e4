#include "web/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "web/replies.hpp"

namespace harrowbay::web {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes one path segment; a malformed escape is kept as written.
std::string decodeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// Segments after the leading "/": "/a/b/" -> {"a", "b", ""}.
std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Escapes a path for a Location header: unreserved characters and "$&+,/:;=@" stay.
std::string escapePath(std::string_view path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> kept;
  std::string_view rest = path;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(seg);
  }
  std::string out;
  for (auto seg : kept) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return "/";
  if (path.back() == '/') out += '/';
  return out;
}

void Router::handle(std::string_view pattern, http::Handler handler) {
  Route route;
  route.handler = std::move(handler);
  if (auto space = pattern.find(' '); space != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
  }
  if (pattern.empty() || pattern.front() != '/') {
    throw std::invalid_argument("route pattern must begin with \"/\": " + std::string(pattern));
  }
  auto parts = splitPath(pattern);
  if (parts.back().empty()) {
    route.subtree = true;
    parts.pop_back();
  }
  for (auto& p : parts) {
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      route.segments.push_back({p.substr(1, p.size() - 2), true});
    } else {
      route.segments.push_back({p, false});
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::methodMatches(const Route& route, std::string_view method) {
  return route.method.empty() || route.method == method || (route.method == "GET" && method == "HEAD");
}

bool Router::pathMatches(const Route& route, const std::vector<std::string>& segments) {
  std::size_t n = route.segments.size();
  if (route.subtree ? segments.size() <= n : segments.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& s = route.segments[i];
    if (s.wildcard ? segments[i].empty() : s.text != segments[i]) return false;
  }
  return true;
}

// How the requests that `a` takes relate to those of `b`, for two routes that both match one
// request: a literal segment is narrower than a wildcard, an exact or longer route narrower
// than a subtree that contains it, a method narrower than none, and HEAD narrower than GET.
Router::Relation Router::compare(const Route& a, const Route& b) {
  auto combine = [](Relation x, Relation y) {
    if (x == Relation::equivalent) return y;
    if (y == Relation::equivalent || x == y) return x;
    return Relation::overlapping;
  };
  Relation rel = Relation::equivalent;
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    bool wa = a.segments[i].wildcard, wb = b.segments[i].wildcard;
    if (wa != wb) rel = combine(rel, wa ? Relation::moreGeneral : Relation::moreSpecific);
  }
  if (a.segments.size() < b.segments.size()) rel = combine(rel, Relation::moreGeneral);
  if (a.segments.size() > b.segments.size()) rel = combine(rel, Relation::moreSpecific);

  Relation methods = Relation::equivalent;
  if (a.method != b.method) {
    if (a.method.empty() || (a.method == "GET" && b.method == "HEAD")) {
      methods = Relation::moreGeneral;
    } else {
      methods = Relation::moreSpecific;
    }
  }
  return combine(rel, methods);
}

void Router::serve(http::ResponseWriter& w, http::Request& req) const {
  const std::string& path = req.url.path;
  std::string clean = cleanPath(path);
  if (clean != path) {
    std::string location = escapePath(clean);
    if (!req.url.rawQuery.empty()) location += "?" + req.url.rawQuery;
    permanentRedirect(w, req, location);
    return;
  }

  std::vector<std::string> segments;
  for (auto& raw : splitPath(req.url.rawPath.empty() ? path : req.url.rawPath)) {
    segments.push_back(decodeSegment(raw));
  }
  const Route* best = nullptr;
  bool pathTaken = false;
  for (const auto& route : routes_) {
    if (!pathMatches(route, segments)) continue;
    pathTaken = true;
    if (!methodMatches(route, req.method)) continue;
    if (best == nullptr || compare(route, *best) == Relation::moreSpecific) best = &route;
  }
  if (best == nullptr) {
    if (pathTaken) {
      httpError(w, "Method Not Allowed", 405);
    } else {
      httpError(w, "404 page not found", 404);
    }
    return;
  }
  req.pathValues.clear();
  for (std::size_t i = 0; i < best->segments.size(); ++i) {
    if (best->segments[i].wildcard) req.pathValues[best->segments[i].text] = segments[i];
  }
  best->handler(w, req);
}

}  // namespace harrowbay::web
