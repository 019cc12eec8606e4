#pragma once
// The console's request router: method routes ("GET /x", which also take HEAD), subtree
// routes ending in "/", one-segment {name} wildcards, most specific route wins.
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"

namespace harrowbay::web {

class Router {
 public:
  // "[METHOD ]/path". Routes are fixed before serving starts.
  void handle(std::string_view pattern, http::Handler handler);

  // Answers a path that is not in clean form with 301 to its clean form; otherwise calls the
  // best route with req.pathValues filled, or answers 405 / 404 when no route takes it.
  void serve(http::ResponseWriter& w, http::Request& req) const;

 private:
  struct Segment {
    std::string text;  // the literal, or the wildcard's name
    bool wildcard = false;
  };
  struct Route {
    std::string method;  // "" takes every method
    std::vector<Segment> segments;
    bool subtree = false;
    http::Handler handler;
  };
  enum class Relation { equivalent, moreSpecific, moreGeneral, overlapping };

  static bool pathMatches(const Route& route, const std::vector<std::string>& segments);
  static bool methodMatches(const Route& route, std::string_view method);
  static Relation compare(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

// "/a//b/./c/.." -> "/a/b"; "" -> "/"; a trailing "/" is kept.
std::string cleanPath(std::string_view path);

}  // namespace harrowbay::web
