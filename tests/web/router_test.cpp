#include "web/router.hpp"

#include <gtest/gtest.h>

#include "fake_writer.hpp"

namespace harrowbay::web {
namespace {

using testing::FakeWriter;
using testing::makeRequest;

// The console's own route set, each handler answering with its pattern and any {id}.
Router consoleRoutes() {
  Router mux;
  for (std::string pattern :
       {"/api/requests", "/api/requests/", "GET /api/requests/{id}/thumbnail", "GET /api/requests/{id}/raw",
        "/api/config", "/api/resend", "/api/export/har", "/events", "/"}) {
    mux.handle(pattern, [pattern](http::ResponseWriter& w, http::Request& req) {
      w.write(pattern + (req.pathValue("id").empty() ? "" : " id=" + req.pathValue("id")));
    });
  }
  return mux;
}

struct RouteCase {
  std::string method;
  std::string target;
  std::string expected;  // the body the chosen handler wrote
};

TEST(Router, MostSpecificRouteWins) {
  Router mux = consoleRoutes();
  const RouteCase cases[] = {
      {"GET", "/", "/"},
      {"GET", "/api/requests", "/api/requests"},
      {"DELETE", "/api/requests", "/api/requests"},
      {"GET", "/api/requests/", "/api/requests/"},
      {"GET", "/api/requests/abc", "/api/requests/"},
      {"GET", "/api/requests/abc/raw", "GET /api/requests/{id}/raw id=abc"},
      {"HEAD", "/api/requests/abc/raw", "GET /api/requests/{id}/raw id=abc"},
      {"GET", "/api/requests/abc/thumbnail", "GET /api/requests/{id}/thumbnail id=abc"},
      // The GET route does not take POST; the subtree does.
      {"POST", "/api/requests/abc/thumbnail", "/api/requests/"},
      // {id} is one non-empty segment.
      {"GET", "/api/requests//raw", ""},
      {"GET", "/api/requests/a/b/raw", "/api/requests/"},
      {"GET", "/api/requests/a%20b/raw", "GET /api/requests/{id}/raw id=a b"},
      {"GET", "/api/requests/a%2Fb/raw", "GET /api/requests/{id}/raw id=a/b"},
      {"GET", "/events", "/events"},
      {"GET", "/events/", "/"},
      {"POST", "/api/nothing", "/"},
      {"GET", "/requests/abc?x=1", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    FakeWriter w;
    auto req = makeRequest(c.method, c.target);
    mux.serve(w, req);
    if (c.expected.empty()) {
      EXPECT_EQ(w.status(), 301);  // "//" is not clean
    } else {
      EXPECT_EQ(w.status(), 200);
      EXPECT_EQ(w.body(), c.expected);
    }
  }
}

TEST(Router, UncleanPathsRedirectToTheirCleanForm) {
  Router mux = consoleRoutes();
  const std::pair<std::string, std::string> cases[] = {
      {"//api//requests", "/api/requests"},
      {"/api/./config", "/api/config"},
      {"/assets/../index.html", "/index.html"},
      {"/a/b/../../..", "/"},
      {"/a//b/", "/a/b/"},
      {"/x/./y?q=1&r=%20", "/x/y?q=1&r=%20"},
      {"/a%20b//c", "/a%20b/c"},
  };
  for (const auto& [target, location] : cases) {
    SCOPED_TRACE(target);
    FakeWriter w;
    auto req = makeRequest("GET", target);
    mux.serve(w, req);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.sentHeader("Location"), location);
    EXPECT_NE(w.body().find("Moved Permanently"), std::string::npos);
  }
}

TEST(Router, NoRouteAnswers404AndWrongMethod405) {
  Router mux;
  mux.handle("GET /only", [](http::ResponseWriter& w, http::Request&) { w.write("ok"); });
  mux.handle("/tree/", [](http::ResponseWriter& w, http::Request&) { w.write("tree"); });

  FakeWriter missing;
  auto r1 = makeRequest("GET", "/other");
  mux.serve(missing, r1);
  EXPECT_EQ(missing.status(), 404);
  EXPECT_EQ(missing.body(), "404 page not found\n");

  FakeWriter wrong;
  auto r2 = makeRequest("POST", "/only");
  mux.serve(wrong, r2);
  EXPECT_EQ(wrong.status(), 405);
  EXPECT_EQ(wrong.sentHeader("Content-Type"), "text/plain; charset=utf-8");

  // A subtree route does not take its root without the slash.
  FakeWriter bare;
  auto r3 = makeRequest("GET", "/tree");
  mux.serve(bare, r3);
  EXPECT_EQ(bare.status(), 404);
}

TEST(Router, MethodRouteBeatsAnyMethodRouteOfTheSamePath) {
  Router mux;
  mux.handle("/x", [](http::ResponseWriter& w, http::Request&) { w.write("any"); });
  mux.handle("GET /x", [](http::ResponseWriter& w, http::Request&) { w.write("get"); });
  mux.handle("HEAD /x", [](http::ResponseWriter& w, http::Request&) { w.write("head"); });
  for (auto [method, expected] : {std::pair{"GET", "get"}, {"HEAD", "head"}, {"PUT", "any"}}) {
    FakeWriter w;
    auto req = makeRequest(method, "/x");
    mux.serve(w, req);
    EXPECT_EQ(w.body(), expected) << method;
  }
}

}  // namespace
}  // namespace harrowbay::web
