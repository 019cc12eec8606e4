#pragma once
// The event stream's share of live streams: changes of a record's stream log are gathered for
// a short while and go out together, so a fast stream costs a browser a few events a second.
//   event: body-progress       {"id", "streaming", "body_size", "record"}
//   event: websocket-messages  {"id", "messages": [the ones not sent yet], "limit_reached"}
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "web/record_queue.hpp"
#include "web/record_streams.hpp"

namespace harrowbay::web {

class StreamUpdates {
 public:
  static constexpr std::chrono::milliseconds kGatherTime{150};
  static constexpr std::size_t kRecordsRemembered = 1024;

  void note(const RecordEvent& event);
  // How long the stream may wait for the next event: at most `longest`, less when an update is due.
  std::chrono::milliseconds wait(std::chrono::milliseconds longest) const;
  // The events of the updates that are due, as text; `encode` writes the record of body-progress.
  std::string takeDue(RecordEncoder encode);

 private:
  struct Pending {
    storage::RecordPtr record;
    bool body = false;
    bool messages = false;
    std::chrono::steady_clock::time_point due;
  };
  std::string bodyEvent(const storage::RequestRecord& record, RecordEncoder encode) const;
  std::string messagesEvent(const storage::RequestRecord& record);

  std::map<std::string, Pending> pending_;  // by record ID
  // By record ID. Forgotten wholesale when it grows past a bound: a record forgotten that way
  // sends its messages again from the first, which the console takes by index.
  std::map<std::string, std::size_t> messagesSent_;
};

}  // namespace harrowbay::web
