// Search in headers and bodies, which the summary list leaves out: the IDs of the answered
// records that hold the text, oldest first.
#include <boost/url/parse_query.hpp>

#include "storage/record_search.hpp"
#include "web/api.hpp"
#include "web/replies.hpp"
#include "web/write_json.hpp"

namespace harrowbay::web {

void API::handleSearch(http::ResponseWriter& w, http::Request& req) {
  if (req.method != "GET") {
    httpError(w, "Method not allowed", 405);
    return;
  }
  std::string text;
  if (auto params = boost::urls::parse_query(req.url.rawQuery)) {
    auto q = params->find("q");
    if (q != params->end() && (*q).has_value) text = (*q).value.decode();
  }
  auto records = store->GetAll();
  writeJSON(w, 200, jsonValue([&](JsonWriter& json) {
              json.beginArray();
              for (const auto& r : records) {
                if (r->response()->StatusCode > 0 && storage::recordContains(*r, text)) json.string(r->ID);
              }
              json.endArray();
            }));
}

}  // namespace harrowbay::web
