#include <string_view>

#include "media/thumbnail.hpp"
#include "web/api.hpp"
#include "base/ascii.hpp"
#include "web/fetch.hpp"
#include "web/replies.hpp"

namespace harrowbay::web {

namespace {

// 1x1 black GIF for a record that has no body to show yet.
constexpr unsigned char kPlaceholderGif[43] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04,
                                               0x00, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00, 0x00, 0x00, 0x01,
                                               0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

void writeBytes(http::ResponseWriter& w, std::string_view type, std::string_view bytes) {
  w.header().set("Content-Type", std::string(type));
  w.writeHeader(200);
  w.write(bytes);
}

// Captured or refetched bytes must never run as the console's own page.
void sandbox(http::Headers& h) {
  h.set("Content-Security-Policy", "sandbox");
  h.set("X-Content-Type-Options", "nosniff");
}

// Of a refetched answer only what describes its content reaches the browser: the site's
// cookies, CORS grants and refreshes would otherwise act for the console's origin.
bool describesContent(std::string_view name) {
  for (std::string_view kept : {"Content-Type", "Content-Length", "Content-Encoding", "Content-Disposition",
                                "Content-Range", "ETag", "Last-Modified"}) {
    if (equalsIgnoreCase(name, kept)) return true;
  }
  return false;
}

void passThrough(http::ResponseWriter& w, std::string_view type, std::string_view bytes) {
  sandbox(w.header());
  writeBytes(w, type, bytes);
}

// Streams the refetched answer into the reply as it arrives.
class PassThroughSink : public FetchSink {
 public:
  explicit PassThroughSink(http::ResponseWriter& w) : w_(w) {}
  bool onHead(const FetchHead& head) override {
    auto& h = w_.header();
    for (auto& [name, value] : head.headers.fields()) {
      if (describesContent(name)) h.add(name, value);
    }
    sandbox(h);
    w_.writeHeader(head.status);
    return true;
  }
  bool onBody(std::string_view chunk) override { return w_.write(chunk); }

 private:
  http::ResponseWriter& w_;
};

}  // namespace

void API::handleThumbnail(http::ResponseWriter& w, http::Request& req) {
  auto record = findRecord(w, req.pathValue("id"));
  if (!record) return;
  auto response = record->response();
  if (!response->ThumbnailData.empty()) {
    writeBytes(w, "image/jpeg", response->ThumbnailData);
    return;
  }
  std::string_view body = response->ResponseBody;
  if (body.empty()) {
    writeBytes(w, "image/gif",
               std::string_view(reinterpret_cast<const char*>(kPlaceholderGif), sizeof kPlaceholderGif));
    return;
  }
  std::string type = response->ContentType;
  if (type.empty() || type == "application/octet-stream") type = media::sniffContentType(body);
  if (type == "image/gif") {
    passThrough(w, type, body);
    return;
  }
  // The capture's own path: rows scaled as they decode, within its budget and bound.
  auto jpeg = media::makeThumbnail(body, type);
  if (!jpeg) {
    passThrough(w, type, body);
    return;
  }
  writeBytes(w, "image/jpeg", *jpeg);
}

void API::handleRawBody(http::ResponseWriter& w, http::Request& req) {
  auto record = findRecord(w, req.pathValue("id"));
  if (!record) return;
  if (!record->URL.empty()) {
    FetchRequest refetch;
    refetch.url = record->URL;
    refetch.maxRedirects = 4;
    refetch.tooManyRedirects = "too many redirects";
    refetch.isOwnAddress = ownAddressCheck();
    if (record->RequestHeaders) {
      for (const auto& [name, values] : *record->RequestHeaders) {
        if (equalsIgnoreCase(name, "Proxy-Connection") || equalsIgnoreCase(name, "Proxy-Authorization") ||
            equalsIgnoreCase(name, "Transfer-Encoding")) {
          continue;
        }
        for (const auto& v : values) refetch.headers.emplace_back(name, v);
      }
    }
    PassThroughSink sink(w);
    if (fetch(refetch, sink).headSeen) return;
  }
  auto response = record->response();
  if (!response->ThumbnailData.empty()) {
    writeBytes(w, "image/jpeg", response->ThumbnailData);
    return;
  }
  httpError(w, "Image not available", 404);
}

void API::handleKeptBody(http::ResponseWriter& w, http::Request& req) {
  const std::string side = req.pathValue("side");
  if (side != "request" && side != "response") {
    httpError(w, "Unknown body side", 404);
    return;
  }
  auto record = findRecord(w, req.pathValue("id"));
  if (!record) return;
  auto response = record->response();
  passThrough(w, "application/octet-stream",
              side == "request" ? record->requestBody(*response) : response->ResponseBody);
}

}  // namespace harrowbay::web
