#include "web/api.hpp"
#include "web/record_streams.hpp"

namespace harrowbay::web {

void API::handleSSE(http::ResponseWriter& w, http::Request&) {
  streamRecordEvents(w, *store, clientCheckInterval, storage::appendRecordJson);
}

}  // namespace harrowbay::web
