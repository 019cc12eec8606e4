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

  void handleRequests(http::ResponseWriter& w, http::Request& req);
  void handleRequestByID(http::ResponseWriter& w, http::Request& req);
  void handleGetConfig(http::ResponseWriter& w, http::Request& req);
  void handleExportHAR(http::ResponseWriter& w, http::Request& req);
  void handleSSE(http::ResponseWriter& w, http::Request& req);
  void handleResend(http::ResponseWriter& w, http::Request& req);
  void handleThumbnail(http::ResponseWriter& w, http::Request& req);
  void handleRawBody(http::ResponseWriter& w, http::Request& req);
  // The request or response body as the record keeps it, byte for byte (its JSON cannot carry
  // bytes that are not UTF-8).
  void handleKeptBody(http::ResponseWriter& w, http::Request& req);
  void handleMessages(http::ResponseWriter& w, http::Request& req);
  void handleLiveBody(http::ResponseWriter& w, http::Request& req);
  void handleSummaries(http::ResponseWriter& w, http::Request& req);
  void handleSummaryEvents(http::ResponseWriter& w, http::Request& req);
  void handleSearch(http::ResponseWriter& w, http::Request& req);

  // How often a waiting event stream looks whether its client has gone.
  std::chrono::milliseconds clientCheckInterval{250};

  // Replay and raw refetch refuse the addresses this check accepts (our own listeners). Set
  // once before serving starts.
  void refuseOwnAddresses(http::LoopCheck check) { isOwnAddress = std::move(check); }

 private:
  void listRequests(http::ResponseWriter& w);
  void clearRequests(http::ResponseWriter& w);
  // The record with this ID, or nullptr after answering 400 (no ID) or 404 (none such).
  storage::RecordPtr findRecord(http::ResponseWriter& w, std::string_view id);

  const http::LoopCheck* ownAddressCheck() const { return isOwnAddress ? &isOwnAddress : nullptr; }

  std::shared_ptr<storage::RequestStore> store;
  http::LoopCheck isOwnAddress;
};

std::shared_ptr<API> NewAPI(std::shared_ptr<storage::RequestStore> store);

}  // namespace harrowbay::web
