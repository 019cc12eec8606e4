#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "fake_writer.hpp"
#include "records.hpp"
#include "storage/har.hpp"
#include "web/server.hpp"

namespace harrowbay::web {
namespace {

using testing::answeredRecord;
using testing::FakeWriter;
using testing::makeRequest;
using testing::pendingRecord;

class CaptureAPI : public ::testing::Test {
 protected:
  std::shared_ptr<storage::RequestStore> store = storage::NewRequestStore(3);
  http::Handler handler = NewServer(store)->Handler();

  std::unique_ptr<FakeWriter> call(std::string method, std::string target, std::string host = "localhost:8080",
                                   std::string origin = "") {
    auto w = std::make_unique<FakeWriter>();
    auto req = makeRequest(std::move(method), std::move(target));
    req.host = std::move(host);
    if (!origin.empty()) req.headers.add("Origin", origin);
    handler(*w, req);
    return w;
  }
};

TEST_F(CaptureAPI, ListHoldsOnlyAnsweredRecordsOldestFirst) {
  auto empty = call("GET", "/api/requests");
  EXPECT_EQ(empty->status(), 200);
  EXPECT_EQ(empty->sentHeader("Content-Type"), "application/json");
  EXPECT_EQ(empty->body(), "[]\n");

  auto a = answeredRecord(200, "text/plain", "<b>");
  auto pending = pendingRecord();
  auto b = answeredRecord(404, "text/html", "x");
  for (auto& r : {a, pending, b}) store->Add(r);

  auto list = call("GET", "/api/requests");
  std::string expected = "[";
  storage::appendRecordJson(expected, *a);
  expected += ",";
  storage::appendRecordJson(expected, *b);
  expected += "]\n";
  EXPECT_EQ(list->body(), expected);
  EXPECT_NE(list->body().find("\\u003cb\\u003e"), std::string::npos);

  // The pending one is still found by its ID, with a null response header map.
  auto one = call("GET", "/api/requests/" + pending->ID);
  EXPECT_EQ(one->status(), 200);
  auto json = boost::json::parse(one->body()).as_object();
  EXPECT_EQ(json.at("id").as_string(), pending->ID);
  EXPECT_EQ(json.at("status_code").as_int64(), 0);
  EXPECT_TRUE(json.at("response_headers").is_null());
}

TEST_F(CaptureAPI, SummaryListIsTheAnsweredRecordsWithoutBodies) {
  EXPECT_EQ(call("GET", "/api/summaries")->body(), "[]\n");
  auto a = answeredRecord(200, "text/plain", "first body");
  auto b = answeredRecord(404, "text/html", "x");
  for (auto& r : {a, pendingRecord(), b}) store->Add(r);
  auto list = call("GET", "/api/summaries");
  EXPECT_EQ(list->status(), 200);
  EXPECT_EQ(list->sentHeader("Content-Type"), "application/json");
  std::string expected = "[";
  storage::appendRecordSummaryJson(expected, *a);
  expected += ",";
  storage::appendRecordSummaryJson(expected, *b);
  expected += "]\n";
  EXPECT_EQ(list->body(), expected);
  EXPECT_EQ(list->body().find("first body"), std::string::npos);
  EXPECT_EQ(call("DELETE", "/api/summaries")->status(), 405);
}

TEST_F(CaptureAPI, SearchGivesTheAnsweredRecordsHoldingTheText) {
  auto a = answeredRecord(200, "text/plain", "hello World");
  auto b = answeredRecord(200, "text/plain", "other");
  auto pending = pendingRecord();
  pending->RequestBody = "world";
  for (auto& r : {a, pending, b}) store->Add(r);
  EXPECT_EQ(call("GET", "/api/search?q=WORLD")->body(), "[\"" + a->ID + "\"]\n");
  EXPECT_EQ(call("GET", "/api/search?q=text%2Fplain")->body(), "[\"" + a->ID + "\",\"" + b->ID + "\"]\n");
  EXPECT_EQ(call("GET", "/api/search")->body(), "[]\n");
  EXPECT_EQ(call("POST", "/api/search?q=x")->status(), 405);
}

TEST_F(CaptureAPI, ClearEmptiesTheStore) {
  store->Add(answeredRecord(200, "text/plain", "x"));
  auto cleared = call("DELETE", "/api/requests");
  EXPECT_EQ(cleared->status(), 200);
  EXPECT_EQ(cleared->body(), "{\"status\":\"cleared\"}\n");
  EXPECT_EQ(call("GET", "/api/requests")->body(), "[]\n");
}

TEST_F(CaptureAPI, OnlyTheConsolesOwnPageMayClear) {
  struct {
    std::string host, origin;
    int status;
  } cases[] = {
      {"localhost:8080", "", 200},
      {"localhost:8080", "http://localhost:8080", 200},
      {"127.0.0.1:9000", "http://127.0.0.1:9000", 200},
      {"[::1]:8080", "http://[::1]:8080", 200},
      {"localhost:8080", "http://evil.example", 403},
      {"localhost:8080", "null", 403},
      {"localhost:8080", "http://localhost:9999", 403},
      {"localhost:8080", "https://localhost:8080", 403},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.origin);
    store->Add(answeredRecord(200, "text/plain", "x"));
    auto w = call("DELETE", "/api/requests", c.host, c.origin);
    EXPECT_EQ(w->status(), c.status);
    EXPECT_EQ(store->GetAll().empty(), c.status == 200);
    if (c.status == 403) {
      EXPECT_EQ(w->sentHeader("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(CaptureAPI, EveryAnswerRefusesFramingAndSniffing) {
  const std::pair<std::string, std::string> calls[] = {
      {"GET", "/"},
      {"GET", "/debug?url=http%3A%2F%2Fx%2F"},
      {"GET", "/detail/abc"},
      {"GET", "/api/config"},
      {"GET", "/api/requests/nope"},
      {"POST", "/api/requests"},
      {"GET", "/index.html"},
      {"GET", "/a//b"},
  };
  for (auto& [method, target] : calls) {
    SCOPED_TRACE(method + " " + target);
    auto w = call(method, target);
    EXPECT_EQ(w->sentHeader("X-Frame-Options"), "DENY");
    EXPECT_EQ(w->sentHeader("X-Content-Type-Options"), "nosniff");
    std::string policy = w->sentHeader("Content-Security-Policy");
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << policy;
  }
}

TEST_F(CaptureAPI, ErrorAnswers) {
  auto evicted = answeredRecord(200, "text/plain", "x");
  store->Add(evicted);
  for (int i = 0; i < 3; ++i) store->Add(pendingRecord());
  const struct {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"POST", "/api/requests", 405, "Method not allowed\n"},
      {"HEAD", "/api/requests", 405, "Method not allowed\n"},
      {"PUT", "/api/requests/abc", 405, "Method not allowed\n"},
      {"POST", "/api/requests/abc/thumbnail", 405, "Method not allowed\n"},
      {"GET", "/api/requests/", 400, "Missing request ID\n"},
      {"GET", "/api/requests/" + evicted->ID, 404, "Request not found\n"},
      {"GET", "/api/requests/nope/raw", 404, "Request not found\n"},
      {"GET", "/api/requests/nope/thumbnail", 404, "Request not found\n"},
      {"POST", "/api/config", 405, "Method not allowed\n"},
      {"GET", "/api/resend", 405, "Method not allowed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto w = call(c.method, c.target);
    EXPECT_EQ(w->status(), c.status);
    EXPECT_EQ(w->body(), c.body);
    EXPECT_EQ(w->sentHeader("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w->sentHeader("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(CaptureAPI, ConfigGivesTheCapacityInForce) {
  EXPECT_EQ(call("GET", "/api/config")->body(), "{\"max_requests\":3}\n");
  auto defaulted = NewServer(storage::NewRequestStore(-5))->Handler();
  FakeWriter w;
  auto req = makeRequest("GET", "/api/config");
  defaulted(w, req);
  EXPECT_EQ(w.body(), "{\"max_requests\":1000}\n");
}

TEST_F(CaptureAPI, HarExportIsADownloadOfEveryRecord) {
  auto empty = call("GET", "/api/export/har");
  EXPECT_EQ(empty->status(), 200);
  EXPECT_EQ(empty->sentHeader("Content-Disposition"), "attachment; filename=capture.har");
  EXPECT_EQ(empty->sentHeader("Content-Type"), "application/json");
  auto doc = boost::json::parse(empty->body()).as_object();
  EXPECT_TRUE(doc.at("log").at("entries").as_array().empty());
  EXPECT_EQ(doc.at("log").at("version").as_string(), "1.2");

  store->Add(answeredRecord(200, "text/plain", "x"));
  store->Add(pendingRecord());
  auto full = call("POST", "/api/export/har");
  EXPECT_EQ(full->body(), storage::HARToJSON(storage::ToHAR(store->GetAll())));
  EXPECT_EQ(boost::json::parse(full->body()).at("log").at("entries").as_array().size(), 2u);
}

}  // namespace
}  // namespace harrowbay::web
