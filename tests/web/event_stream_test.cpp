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
  StreamClient(const http::Handler& handler, std::string path = "/events") : req_(makeRequest("GET", std::move(path))) {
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
  http::Request req_;
  std::thread thread_;
};

class EventStream : public ::testing::Test {
 protected:
  std::shared_ptr<storage::RequestStore> store = storage::NewRequestStore(100);
  std::shared_ptr<Server> server = NewServer(store);
  http::Handler handler = server->Handler();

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

std::size_t countOf(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The body once it holds `count` copies of `needle` (or after a few seconds).
std::string waitForCopies(FakeWriter& writer, std::string_view needle, std::size_t count) {
  std::string body = writer.body();
  for (int i = 0; i < 50 && countOf(body, needle) < count; ++i) body = writer.waitForBody(body.size() + 1);
  return body;
}

TEST_F(EventStream, StreamChangesGoOutGatheredAsNamedEvents) {
  StreamClient client(handler, "/events/summaries");
  auto record = answeredRecord(200, "text/event-stream", "");
  store->Add(record);
  record->Stream.appendBody("data: 1\n\n", 1000);
  record->Stream.appendBody("data: 2\n\n", 1000);
  for (const char* text : {"a", "b", "c"}) {
    storage::WebSocketMessage m;
    m.Type = "text";
    m.Preview = text;
    record->Stream.addMessage(m);
  }
  std::string body = waitForCopies(client.writer, "\n\n", 3);
  // Each kind once for all the changes before it went out; the record in its stream's form.
  std::string summary;
  storage::appendRecordSummaryJson(summary, *record);
  EXPECT_EQ(countOf(body, "event: body-progress\ndata: {\"id\":\"" + record->ID +
                              "\",\"streaming\":true,\"body_size\":18,"
                              "\"record\":" +
                              summary + "}\n\n"),
            1u)
      << body;
  EXPECT_EQ(
      countOf(body, "event: websocket-messages\ndata: {\"id\":\"" + record->ID + "\",\"messages\":[{\"index\":0,"), 1u)
      << body;
  EXPECT_EQ(countOf(body, "\"preview\":"), 3u);
  EXPECT_EQ(countOf(body, "\"limit_reached\":false}\n\n"), 1u);

  // Later messages bring only themselves; the answer itself is the written data event.
  storage::WebSocketMessage m;
  m.Type = "text";
  m.Preview = "d";
  record->Stream.addMessage(m);
  body = waitForCopies(client.writer, "event: websocket-messages", 2);
  const std::string latest = body.substr(body.rfind("event: websocket-messages"));
  EXPECT_EQ(countOf(latest, "\"index\":"), 1u) << latest;
  EXPECT_EQ(countOf(latest, "\"messages\":[{\"index\":3,"), 1u) << latest;
  store->NotifyResponse(record);
  // The connected event, one body-progress, two websocket-messages, then the answer's own.
  body = waitForCopies(client.writer, "\ndata: ", 5);
  EXPECT_EQ(body.substr(body.size() - summary.size() - 8), "data: " + summary + "\n\n");
}

TEST(RecordQueue, BoundedAndFirstInFirstOut) {
  RecordQueue q(2);
  auto a = answeredRecord(200, "", ""), b = answeredRecord(200, "", ""), c = answeredRecord(200, "", "");
  EXPECT_TRUE(q.tryPush(a));
  EXPECT_TRUE(q.tryPush(b));
  EXPECT_FALSE(q.tryPush(c));
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0))->record, a);
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0))->record, b);
  EXPECT_FALSE(q.pop(std::chrono::milliseconds(0)));
}

TEST(RecordQueue, StreamChangesOfOneRecordAndKindTakeOneSlot) {
  RecordQueue q(4);
  auto a = answeredRecord(200, "", ""), b = answeredRecord(200, "", "");
  const storage::StreamChange body{storage::StreamChange::Kind::Body};
  const storage::StreamChange message{storage::StreamChange::Kind::Message};
  const storage::StreamChange limit{storage::StreamChange::Kind::MessageLimit};
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(q.tryPush({a, body}));
  EXPECT_TRUE(q.tryPush({a, message}));
  EXPECT_TRUE(q.tryPush({a, limit}));  // the messages event carries the marker too
  EXPECT_TRUE(q.tryPush({b, body}));
  EXPECT_TRUE(q.tryPush({a}));  // an answer is never folded into a change
  EXPECT_FALSE(q.tryPush({b}));
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0))->change->What, storage::StreamChange::Kind::Body);
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0))->change->What, storage::StreamChange::Kind::Message);
  EXPECT_EQ(q.pop(std::chrono::milliseconds(0))->record, b);
}

}  // namespace
}  // namespace harrowbay::web
