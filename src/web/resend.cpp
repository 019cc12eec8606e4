#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <cstdio>
#include <map>

#include "capture/capture.hpp"
#include "web/api.hpp"
#include "web/console_host.hpp"
#include "web/fetch.hpp"
#include "web/replies.hpp"
#include "web/resend_request.hpp"
#include "web/write_json.hpp"

namespace harrowbay::web {

namespace {

// The call's body, read whole and decoded.
Result<resendRequest> readCall(http::Request& req) {
  std::string text;
  char buf[16384];
  while (true) {
    Result<std::size_t> got = req.body->read(buf, sizeof buf);
    if (!got.ok()) return got.error();
    if (*got == 0) return decodeResendRequest(text);
    text.append(buf, *got);
  }
}

void writeError(http::ResponseWriter& w, int status, std::string_view text) {
  writeJSON(w, status, jsonValue([&](JsonWriter& json) {
              json.beginObject();
              json.key("error");
              json.string(text);
              json.endObject();
            }));
}

void console(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Keeps what a record would keep of the decoded body, and stops the exchange once more comes:
// an answer that inflates without end must not grow the process with it.
class CollectSink : public FetchSink {
 public:
  FetchHead head;
  std::string body;
  bool cut = false;
  bool onHead(const FetchHead& h) override {
    head = h;
    return true;
  }
  bool onBody(std::string_view chunk) override {
    if (cut) return false;
    std::size_t room = capture::kBodyLimit - body.size();
    body.append(chunk.substr(0, room));
    if (chunk.size() <= room) return true;
    body.append(capture::kResponseCutMarker);
    cut = true;
    return false;
  }
};

}  // namespace

void API::handleResend(http::ResponseWriter& w, http::Request& req) {
  if (req.method != "POST") {
    httpError(w, "Method not allowed", 405);
    return;
  }
  if (!fromConsoleOrigin(req)) {
    httpError(w, "Cross-origin replay refused", 403);
    return;
  }
  auto decoded = readCall(req);
  if (!decoded.ok()) {
    writeError(w, 400, "Invalid JSON: " + decoded.error().text());
    return;
  }
  resendRequest call = *std::move(decoded);
  if (call.url.empty()) {
    writeError(w, 400, "url is required");
    return;
  }
  if (call.method.empty()) call.method = "GET";
  if (!isToken(call.method)) {
    writeError(w, 400, fmt::format("Invalid request: net/http: invalid method \"{}\"", call.method));
    return;
  }
  if (auto parsed = boost::urls::parse_uri_reference(call.url); !parsed) {
    writeError(w, 400, fmt::format("Invalid request: parse \"{}\": {}", call.url, parsed.error().message()));
    return;
  }
  // A CR or LF would add lines, or a whole second request, to what the server reads.
  if (Error err = checkHeaders(call.headers)) {
    writeError(w, 400, "Invalid request: " + err.text());
    return;
  }

  FetchRequest out;
  out.method = call.method;
  out.url = call.url;
  if (!call.body.empty()) out.body = call.body;
  out.pooled = true;
  out.isOwnAddress = ownAddressCheck();
  // One value per canonical name; of two spellings of one name the later wins.
  std::map<std::string, std::string> canonical;
  for (auto& [name, value] : call.headers) canonical[http::canonicalHeaderKey(name)] = value;
  out.headers.assign(canonical.begin(), canonical.end());

  console(fmt::format("[resend] {} {}\n", call.method, call.url));
  CollectSink sink;
  FetchResult result = fetch(out, sink);
  long long ms = result.toHead.count();
  if (result.error && !result.headSeen) {
    console(fmt::format("[resend] FAILED: {} ({}ms)\n", result.error.text(), ms));
    writeError(w, result.refusedAsLoop ? 508 : 502, result.error.text());
    return;
  }
  if (result.error && !sink.cut) {
    console(fmt::format("[resend] read body error: {}\n", result.error.text()));
    writeError(w, 502, "Failed to read response body");
    return;
  }
  console(fmt::format("[resend] {} {} ({}ms)\n", sink.head.status, sink.head.statusText, ms));

  std::map<std::string, std::vector<std::string>> headers;
  for (auto& [name, value] : sink.head.headers.fields()) headers[name].push_back(value);
  writeJSON(w, 200, jsonValue([&](JsonWriter& json) {
              json.beginObject();
              json.key("status_code");
              json.integer(sink.head.status);
              json.key("status_text");
              json.string(sink.head.statusText);
              json.key("response_headers");
              json.beginObject();
              for (auto& [name, values] : headers) {
                json.key(name);
                json.beginArray();
                for (auto& v : values) json.string(v);
                json.endArray();
              }
              json.endObject();
              json.key("response_body");
              json.string(sink.body);
              json.key("duration_ms");
              json.integer(ms);
              json.endObject();
            }));
}

}  // namespace harrowbay::web
