#include <gtest/gtest.h>

#include "fake_writer.hpp"
#include "records.hpp"
#include "web/server.hpp"

namespace harrowbay::web {
namespace {

using testing::answeredRecord;
using testing::FakeWriter;
using testing::makeRequest;

class StreamEndpoints : public ::testing::Test {
 protected:
  std::shared_ptr<storage::RequestStore> store = storage::NewRequestStore(10);
  std::shared_ptr<Server> server = NewServer(store);
  http::Handler handler = server->Handler();

  std::unique_ptr<FakeWriter> get(const std::string& path) {
    auto w = std::make_unique<FakeWriter>();
    auto req = makeRequest("GET", path);
    handler(*w, req);
    return w;
  }
};

TEST_F(StreamEndpoints, MessagesListedWithTheLimitMarker) {
  auto record = answeredRecord(101, "", "");
  store->Add(record);
  EXPECT_EQ(get("/api/requests/" + record->ID + "/messages")->body(), "{\"messages\":[],\"limit_reached\":false}\n");
  for (std::size_t i = 0; i <= storage::StreamLog::kMaxMessages; ++i) {
    storage::WebSocketMessage m;
    m.Type = "ping";
    record->Stream.addMessage(m);
  }
  auto w = get("/api/requests/" + record->ID + "/messages");
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(w->sentHeader("Content-Type"), "application/json");
  const std::string body = w->body();
  EXPECT_NE(body.find("{\"index\":999,"), std::string::npos);
  EXPECT_EQ(body.find("{\"index\":1000,"), std::string::npos);
  EXPECT_TRUE(body.ends_with("],\"limit_reached\":true}\n")) << body.substr(body.size() - 40);
}

TEST_F(StreamEndpoints, LiveBodyWhileFlowingThenTheRecordedBody) {
  auto record = answeredRecord(200, "text/event-stream", "data: final\n\n");
  store->Add(record);
  record->Stream.appendBody("data: 1\n\n", 1000);
  EXPECT_EQ(get("/api/requests/" + record->ID + "/live-body")->body(),
            "{\"streaming\":true,\"body\":\"data: 1\\n\\n\"}\n");
  record->Stream.endBody();
  EXPECT_EQ(get("/api/requests/" + record->ID + "/live-body")->body(),
            "{\"streaming\":false,\"body\":\"data: final\\n\\n\"}\n");
}

TEST_F(StreamEndpoints, UnknownRecordIsNotFound) {
  for (const char* what : {"messages", "live-body"}) {
    EXPECT_EQ(get(std::string("/api/requests/nope/") + what)->status(), 404) << what;
  }
}

}  // namespace
}  // namespace harrowbay::web
