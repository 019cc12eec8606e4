#pragma once
// A client connection of a server: it waits for each request on the event loop, holding no
// thread, and is served on a worker from the first byte of a request to the end of the answer.
#include <functional>
#include <memory>

#include "http/busy_slots.hpp"
#include "http/connection_shares.hpp"
#include "http/http.hpp"

namespace harrowbay::http {

struct ServingRules {
  Handler handler;
  ClientWaits waits;
  std::shared_ptr<BusySlots> busy;
};

// Takes over an accepted connection and serves it until it ends; `slot` is given back then.
// Returns at once.
void serveClient(std::unique_ptr<Conn> conn, std::shared_ptr<const ServingRules> rules, ConnectionSlot slot);

// serveStream's loop, asking `goOn` after each answer that leaves the stream open whether to
// read the next request now. Returns true when it stopped there, with the stream still open.
bool serveRequests(ServerStream& stream, const Handler& handler, const ReadFailed& readFailed,
                   const std::function<bool()>& goOn);

}  // namespace harrowbay::http
