#include "storage/stream_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/json_writer.hpp"

namespace harrowbay::storage {
namespace {

WebSocketMessage message(std::size_t previewBytes) {
  WebSocketMessage m;
  m.Type = "binary";
  m.Preview = std::string(previewBytes, 'x');
  return m;
}

TEST(StreamLog, BoundsMessagesByCountAndPreviewBytesWithOneMarker) {
  struct Case {
    const char* name;
    std::size_t previewBytes;
    std::size_t kept;
  };
  for (const Case& c :
       {Case{"count", 1, StreamLog::kMaxMessages}, Case{"preview bytes", 1000, StreamLog::kPreviewBudget / 1000}}) {
    SCOPED_TRACE(c.name);
    StreamLog log;
    std::vector<StreamChange::Kind> changes;
    log.watch([&](const StreamChange& change) { changes.push_back(change.What); });
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < c.kept + 5; ++i) accepted += log.addMessage(message(c.previewBytes)) ? 1 : 0;
    EXPECT_EQ(accepted, c.kept);
    EXPECT_TRUE(log.messageLimitReached());
    const auto kept = log.messages();
    ASSERT_EQ(kept.size(), c.kept);
    EXPECT_EQ(kept.back().Index, static_cast<std::int64_t>(c.kept - 1));
    EXPECT_EQ(log.messages(c.kept - 1).size(), 1u);
    // One change per message kept, then the marker once.
    ASSERT_EQ(changes.size(), c.kept + 1);
    EXPECT_EQ(changes.back(), StreamChange::Kind::MessageLimit);
  }
}

TEST(StreamLog, BothDirectionsAddWhileTheConsoleReads) {
  StreamLog log;
  std::atomic<int> notified{0};
  log.watch([&](const StreamChange&) { ++notified; });
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      for (const auto& m : log.messages(log.messages().size() / 2)) EXPECT_EQ(m.Type, "binary");
      log.bodySoFar();
    }
  });
  std::vector<std::thread> directions;
  for (int d = 0; d < 2; ++d) {
    directions.emplace_back([&] {
      for (std::size_t i = 0; i < StreamLog::kMaxMessages; ++i) log.addMessage(message(1));
    });
  }
  for (auto& t : directions) t.join();
  done = true;
  reader.join();
  const auto kept = log.messages();
  ASSERT_EQ(kept.size(), StreamLog::kMaxMessages);
  for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].Index, static_cast<std::int64_t>(i));
  EXPECT_EQ(notified, static_cast<int>(StreamLog::kMaxMessages) + 1);
}

TEST(StreamLog, BodyGrowsToItsLimitAndGoesWhenItEnds) {
  StreamLog log;
  int changes = 0;
  log.watch([&](const StreamChange& change) { changes += change.What == StreamChange::Kind::Body; });
  EXPECT_EQ(log.bodySoFar(), std::make_pair(std::string(), false));
  log.appendBody("data: 1\n\n", 12);
  log.appendBody("data: 2\n\n", 12);
  EXPECT_EQ(log.bodySoFar(), std::make_pair(std::string("data: 1\n\ndat"), true));
  log.endBody();
  EXPECT_EQ(log.bodySoFar(), std::make_pair(std::string(), false));
  EXPECT_EQ(changes, 2);
}

TEST(StreamLog, MessageJsonShowsTextAsTextAndTheRestInBase64) {
  WebSocketMessage text;
  text.Index = 3;
  text.Direction = MessageDirection::ServerToClient;
  text.Type = "text";
  text.Size = 40;
  text.Compressed = true;
  text.Preview = "<hi>";
  WebSocketMessage binary;
  binary.Type = "binary";
  binary.Size = 3;
  binary.Preview = std::string("\x00\xFF\x10", 3);
  std::string out;
  JsonWriter w(out);
  w.beginArray();
  writeWebSocketMessageJson(w, text);
  writeWebSocketMessageJson(w, binary);
  w.endArray();
  for (std::string_view part : {R"("index":3,"direction":"server",)", R"("type":"text","size":40,"compressed":true,)",
                                R"("preview":"\u003chi\u003e","preview_encoding":"utf-8")", R"("direction":"client",)",
                                R"("preview":"AP8Q","preview_encoding":"base64")"}) {
    EXPECT_NE(out.find(part), std::string::npos) << part << " in " << out;
  }
}

}  // namespace
}  // namespace harrowbay::storage
