#pragma once
// The console's handlers over the one request store.
#include <chrono>
#include <memory>

#include "http/http.hpp"
#include "http/upstream_client.hpp"
#include "storage/request_store.hpp"
#include "web/router.hpp"

namespace harrowbay::web {

class API : public std::enable_shared_from_this<API> {
 public:
  explicit API(std::shared_ptr<storage::RequestStore> requestStore) : store(std::move(requestStore)) {}

  // Registers every console route but the static catch-all.
  void RegisterRoutes(Router& mux);

  void handleRequests(net::ResponseWriter& w, net::Request& req);
  void handleRequestByID(net::ResponseWriter& w, net::Request& req);
  void handleGetConfig(net::ResponseWriter& w, net::Request& req);
  void handleExportHAR(net::ResponseWriter& w, net::Request& req);
  void handleSSE(net::ResponseWriter& w, net::Request& req);
  void handleResend(net::ResponseWriter& w, net::Request& req);
  void handleThumbnail(net::ResponseWriter& w, net::Request& req);
  void handleRawBody(net::ResponseWriter& w, net::Request& req);
  // The request or response body as the record keeps it, byte for byte (its JSON cannot carry
  // bytes that are not UTF-8).
  void handleKeptBody(net::ResponseWriter& w, net::Request& req);
  void handleMessages(net::ResponseWriter& w, net::Request& req);
  void handleLiveBody(net::ResponseWriter& w, net::Request& req);
  void handleSummaries(net::ResponseWriter& w, net::Request& req);
  void handleSummaryEvents(net::ResponseWriter& w, net::Request& req);
  void handleSearch(net::ResponseWriter& w, net::Request& req);

  // How often a waiting event stream looks whether its client has gone.
  std::chrono::milliseconds clientCheckInterval{250};

  // Replay and raw refetch refuse the addresses this check accepts (our own listeners). Set
  // once before serving starts.
  void refuseOwnAddresses(proxy::LoopCheck check) { isOwnAddress = std::move(check); }

 private:
  void listRequests(net::ResponseWriter& w);
  void clearRequests(net::ResponseWriter& w);
  // The record with this ID, or nullptr after answering 400 (no ID) or 404 (none such).
  storage::RecordPtr findRecord(net::ResponseWriter& w, std::string_view id);

  const proxy::LoopCheck* ownAddressCheck() const { return isOwnAddress ? &isOwnAddress : nullptr; }

  std::shared_ptr<storage::RequestStore> store;
  proxy::LoopCheck isOwnAddress;
};

std::shared_ptr<API> NewAPI(std::shared_ptr<storage::RequestStore> store);

}  // namespace harrowbay::web
