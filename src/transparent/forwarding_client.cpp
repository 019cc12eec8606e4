#include "transparent/forwarding_client.hpp"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "net/header_text.hpp"

namespace harrowbay::transparent {

namespace {

constexpr long kExchangeSeconds = 60;

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
  proxy::UpstreamSink* sink;
  ForwardResult result;
  int status = 0;
  net::Headers headers;
  bool inHead = true;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

int statusOf(std::string_view statusLine) {
  std::size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view code = statusLine.substr(sp + 1, 3);
  int status = 0;
  std::from_chars(code.data(), code.data() + code.size(), status);
  return status;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->inHead) return n;  // trailers
  std::string_view line = trimmed(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    ex->headers.clear();
    ex->status = statusOf(line);
    return n;
  }
  if (!line.empty()) {
    if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
      ex->headers.add(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    }
    return n;
  }
  // Interim answers (100 Continue and the like) stay between us and the forward proxy.
  if (ex->status >= 100 && ex->status < 200 && ex->status != 101) return n;
  ex->inHead = false;
  ex->result.headSeen = true;
  if (!ex->sink->onHead(ex->status, ex->headers)) {
    ex->result.sinkRefused = true;
    return 0;
  }
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->sink->onBody(std::string_view(data, n))) {
    ex->result.sinkRefused = true;
    return 0;
  }
  return n;
}

size_t onUploadData(char* buffer, size_t size, size_t count, void* user) {
  Error err;
  std::ptrdiff_t got = static_cast<net::BodyReader*>(user)->read(buffer, size * count, err);
  return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
}

struct EasyHandle {
  CURL* curl = (curlGlobalInit(), curl_easy_init());
  ~EasyHandle() { curl_easy_cleanup(curl); }
};

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

bool isFraming(std::string_view name) {
  return net::equalFold(name, "Content-Length") || net::equalFold(name, "Transfer-Encoding");
}

}  // namespace

ForwardingClient::ForwardingClient(std::string proxyAddr, std::string trustedCaPem)
    : proxyUrl_("http://" + proxyAddr), trustedCaPem_(std::move(trustedCaPem)) {}

ForwardResult ForwardingClient::send(const ForwardedRequest& request, proxy::UpstreamSink& sink) const {
  Exchange ex{&sink, {}};
  EasyHandle handle;
  CURL* curl = handle.curl;
  if (!curl) {
    ex.result.error = Error("curl: cannot create a transfer");
    return ex.result;
  }
  char errorText[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kExchangeSeconds);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_HTTP_TRANSFER_DECODING, 1L);

  // Always the forward proxy, whatever the environment says.
  curl_easy_setopt(curl, CURLOPT_PROXY, proxyUrl_.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (request.url.starts_with("https:")) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_blob ca{const_cast<char*>(trustedCaPem_.data()), trustedCaPem_.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);

  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);

  if (request.method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else {
    if (request.body) {
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUploadData);
      curl_easy_setopt(curl, CURLOPT_READDATA, request.body);
      if (request.contentLength) {
        curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.contentLength));
      }
    }
    if (request.method != "GET" || request.body) curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }

  SList headers;
  bool hasAccept = false, hasExpect = false;
  if (request.headers) {
    for (const auto& [name, value] : request.headers->fields()) {
      if (isFraming(name)) continue;
      hasAccept = hasAccept || net::equalFold(name, "Accept");
      hasExpect = hasExpect || net::equalFold(name, "Expect");
      headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  // Nothing the client did not send: no Accept or Expect of the transport's own.
  if (!hasAccept) headers.add("Accept:");
  if (!hasExpect) headers.add("Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

  CURLcode rc = curl_easy_perform(curl);
  if (ex.result.sinkRefused) {
    ex.result.error = Error("client connection lost");
  } else if (rc != CURLE_OK) {
    ex.result.error = Error(errorText[0] ? errorText : curl_easy_strerror(rc));
  }
  return ex.result;
}

}  // namespace harrowbay::transparent
