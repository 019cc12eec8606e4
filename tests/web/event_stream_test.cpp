#include <gtest/gtest.h>

#include <thread>

#include "fake_writer.hpp"
#include "records.hpp"
#include "web/record_queue.hpp"
#include "web/server.hpp"

namespace harrowbay::web {
namespace {

using testing::answeredRecord;
using testing::FakeWriter;
using testing::makeRequest;

constexpr std::string_view kConnected = "event: connected\ndata: {\"status\":\"connected\"}\n\n";

std::string eventOf(const storage::RecordPtr& r) {
  std::string e = "data: ";
  storage::appendRecordJson(e, *r);
  return e + "\n\n";
}

// One event-stream client on a thread of its own.
class StreamClient {
 public:
  StreamClient(const net::Handler& handler, std::string path = "/events") : req_(makeRequest("GET", std::move(path))) {
    thread_ = std::thread([this, handler] { handler(writer, req_); });
    writer.waitForBody(kConnected.size());
  }
  ~StreamClient() { disconnect(); }
  void disconnect() {
    writer.gone = true;
    writer.resume();
    if (thread_.joinable()) thread_.join();
  }
  FakeWriter writer;

 private:
  net::Request req_;
  std::thread thread_;
};

class EventStream : public ::testing::Test {
 protected:
  std::shared_ptr<storage::RequestStore> store = storage::NewRequestStore(100);
  std::shared_ptr<Server> server = NewServer(store);
  net::Handler handler = server->Handler();

  void SetUp() override { server->api->clientCheckInterval = std::chrono::milliseconds(10); }
};

TEST_F(EventStream, ConnectedFirstThenOneEventPerResponseInOrder) {
  store->Add(answeredRecord(200, "text/plain", "earlier"));  // never replayed to a new client
  StreamClient a(handler), b(handler);
  for (auto* c : {&a, &b}) {
    EXPECT_EQ(c->writer.status(), 200);
    EXPECT_EQ(c->writer.sentHeader("Content-Type"), "text/event-stream");
    EXPECT_EQ(c->writer.sentHeader("Cache-Control"), "no-cache");
    EXPECT_EQ(c->writer.sentHeader("Connection"), "keep-alive");
    EXPECT_EQ(c->writer.body(), kConnected);
  }
  auto r1 = answeredRecord(200, "text/plain", "one\ntwo <&>");
  auto r2 = answeredRecord(500, "application/json", "{}");
  store->NotifyResponse(r1);
  store->NotifyResponse(r2);
  std::string expected = std::string(kConnected) + eventOf(r1) + eventOf(r2);
  EXPECT_EQ(a.writer.waitForBody(expected.size()), expected);
  EXPECT_EQ(b.writer.waitForBody(expected.size()), expected);
  a.disconnect();
  EXPECT_EQ(a.writer.flushes(), 3);  // every event pushed out at once
  // One data line per event: the line break in the body stays escaped.
  EXPECT_EQ(eventOf(r1).find('\n'), eventOf(r1).size() - 2);
}

TEST_F(EventStream, FullQueueDropsNewestAndKeepsTheQueuedInOrder) {
  StreamClient client(handler);
  client.writer.stall();
  std::vector<storage::RecordPtr> records;
  for (int i = 0; i < 151; ++i) records.push_back(answeredRecord(200, "text/plain", std::to_string(i)));
  // The first is taken off the queue and held in a write; 100 more fill the queue.
  store->NotifyResponse(records[0]);
  client.writer.waitForStalledWrite();
  for (int i = 1; i < 151; ++i) store->NotifyResponse(records[i]);
  client.writer.resume();

  std::string expected(kConnected);
  for (int i = 0; i <= 100; ++i) expected += eventOf(records[i]);
  EXPECT_EQ(client.writer.waitForBody(expected.size()), expected);
  store->NotifyResponse(records[0]);
  expected += eventOf(records[0]);
  EXPECT_EQ(client.writer.waitForBody(expected.size()), expected);
}

TEST_F(EventStream, SummaryStreamSendsEachResponseWithoutBodies) {
  StreamClient summaries(handler, "/events/summaries"), full(handler);
  auto r = answeredRecord(200, "text/plain", "the body");
  store->NotifyResponse(r);
  std::string summary = "data: ";
  storage::appendRecordSummaryJson(summary, *r);
  std::string expected = std::string(kConnected) + summary + "\n\n";
  EXPECT_EQ(summaries.writer.waitForBody(expected.size()), expected);
  EXPECT_EQ(summaries.writer.sentHeader("Content-Type"), "text/event-stream");
  expected = std::string(kConnected) + eventOf(r);
  EXPECT_EQ(full.writer.waitForBody(expected.size()), expected);
}

TEST_F(EventStream, LeavingClientIsUnregistered) {
  StreamClient client(handler);
  client.disconnect();
  // Still registered, its queue would take a share of the record.
  auto record = answeredRecord(200, "text/plain", "after");
  store->NotifyResponse(record);
  EXPECT_EQ(record.use_count(), 1);
  EXPECT_EQ(client.writer.body(), kConnected);
}

TEST(RecordQueue, BoundedAndFirstInFirstOut) {
  RecordQueue q(2);
  auto a = answeredRecord(200, "", ""), b = answeredRecord(200, "", ""), c = answeredRecord(200, "", "");
  EXPECT_TRUE(q.tryPush(a));
  EXPECT_TRUE(q.tryPush(b));
  EXPECT_FALSE(q.tryPush(c));
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0)), a);
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0)), b);
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0)), nullptr);
}

}  // namespace
}  // namespace harrowbay::web
