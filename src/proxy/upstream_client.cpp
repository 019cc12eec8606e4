#include "proxy/upstream_client.hpp"

#include <curl/curl.h>
#include <zlib.h>

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "net/proxy_env.hpp"
#include "proxy/system_roots.hpp"

namespace harrowbay::proxy {

namespace {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The transport's own gzip decoding, as unbounded as the body: what we asked for, the client
// receives decoded. Members follow one another.
class GzipStream {
 public:
  GzipStream() { inflateInit2(&z_, 16 + MAX_WBITS); }
  ~GzipStream() { inflateEnd(&z_); }
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Feeds compressed bytes; emits decoded pieces. false on a damaged stream.
  bool feed(std::string_view in, const std::function<bool(std::string_view)>& emit) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    while (z_.avail_in > 0) {
      if (ended_) {
        // Another member; anything else after the end is garbage, as gzip readers judge it.
        if (inflateReset(&z_) != Z_OK) return false;
        ended_ = false;
      }
      z_.next_out = out_;
      z_.avail_out = sizeof out_;
      int rc = inflate(&z_, Z_NO_FLUSH);
      std::size_t produced = sizeof out_ - z_.avail_out;
      if (produced && !emit(std::string_view(reinterpret_cast<char*>(out_), produced))) return false;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && produced)) {
        return false;
      }
    }
    return true;
  }
  bool complete() const { return ended_; }

 private:
  z_stream z_{};
  Bytef out_[32 * 1024];
  bool ended_ = false;
};

struct CurlHandle {
  CURL* curl;
  CurlHandle() : curl((curlGlobalInit(), curl_easy_init())) {}
  ~CurlHandle() { curl_easy_cleanup(curl); }
};

CURL* threadHandle() {
  thread_local CurlHandle handle;
  curl_easy_reset(handle.curl);
  return handle.curl;
}

struct Exchange {
  const UpstreamRequest* request;
  UpstreamSink* sink;
  const LoopCheck* isOwnAddress;
  UpstreamResult result;
  int status = 0;
  net::Headers headers;
  bool inHead = true;
  bool decoding = false;
  std::unique_ptr<GzipStream> gzip;
  bool sinkRefused = false;
  bool decodeFailed = false;
};

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  if (!ex->inHead) return n;  // trailers
  std::string_view line = trimmed(std::string_view(data, n));
  if (line.starts_with("HTTP/")) {
    ex->headers = net::Headers();
    auto sp = line.find(' ');
    ex->status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return n;
  }
  if (!line.empty()) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      ex->headers.add(std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1))));
    }
    return n;
  }
  // Blank line: a head is complete. 1xx heads other than 101 are interim.
  if (ex->status >= 100 && ex->status < 200 && ex->status != 101) return n;
  ex->inHead = false;
  if (ex->request->askGzip && ex->headers.get("Content-Encoding") == "gzip") {
    ex->decoding = true;
    ex->gzip = std::make_unique<GzipStream>();
    ex->headers.del("Content-Encoding");
    ex->headers.del("Content-Length");
  }
  ex->result.headSeen = true;
  if (!ex->sink->onHead(ex->status, ex->headers)) {
    ex->sinkRefused = true;
    return 0;
  }
  return n;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  size_t n = size * count;
  std::string_view chunk(data, n);
  if (!ex->decoding) {
    if (!ex->sink->onBody(chunk)) {
      ex->sinkRefused = true;
      return 0;
    }
    return n;
  }
  bool sinkOk = true;
  bool ok = ex->gzip->feed(chunk, [&](std::string_view out) { return sinkOk = ex->sink->onBody(out); });
  if (!ok) {
    if (sinkOk) ex->decodeFailed = true;
    else ex->sinkRefused = true;
    return 0;
  }
  return n;
}

size_t onUploadData(char* buffer, size_t size, size_t count, void* user) {
  auto* body = static_cast<net::BodyReader*>(user);
  if (!body) return 0;
  Error err;
  std::ptrdiff_t got = body->read(buffer, size * count, err);
  if (got < 0) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(got);
}

curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  if (*ex->isOwnAddress && (*ex->isOwnAddress)(&address->addr)) {
    ex->result.refusedAsLoop = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// Host and port of an absolute URL, for proxy selection.
void splitAuthority(const std::string& url, std::string& scheme, std::string& host, std::string& port) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
}

struct SList {
  curl_slist* list = nullptr;
  ~SList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

bool isFramingOrHost(std::string_view name) {
  for (std::string_view skip : {"Host", "Content-Length", "Transfer-Encoding"}) {
    if (name.size() == skip.size() && strncasecmp(name.data(), skip.data(), skip.size()) == 0) return true;
  }
  return false;
}

}  // namespace

UpstreamResult sendUpstream(const UpstreamRequest& request, UpstreamSink& sink, const LoopCheck& isOwnAddress) {
  Exchange ex{&request, &sink, &isOwnAddress, {}};
  CURL* curl = threadHandle();
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ex);
  trustSystemRoots(curl);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);

  std::string scheme, host, port;
  splitAuthority(request.url, scheme, host, port);
  std::string proxy = net::proxyFromEnvironment(scheme, host, port);
  curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());  // "" keeps curl from reading the environment itself

  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (request.body || method == "POST" || method == "PUT" || method == "PATCH") {
    // Uploads carry Content-Length (0 for a body-less POST, as browsers send it) or go chunked.
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUploadData);
    curl_easy_setopt(curl, CURLOPT_READDATA, request.body);
    if (!request.body) {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
    } else if (request.contentLength) {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.contentLength));
    }
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  SList headers;
  bool hasAccept = false, hasUserAgent = false;
  if (request.headers) {
    for (const auto& [name, value] : request.headers->fields()) {
      if (isFramingOrHost(name)) continue;
      if (strcasecmp(name.c_str(), "Accept") == 0) hasAccept = true;
      if (strcasecmp(name.c_str(), "User-Agent") == 0) hasUserAgent = true;
      headers.add(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  // Send nothing the client did not: no Accept, no Expect of curl's own.
  if (!hasAccept) headers.add("Accept:");
  headers.add("Expect:");
  if (!hasUserAgent) curl_easy_setopt(curl, CURLOPT_USERAGENT, std::string(kDefaultUserAgent).c_str());
  if (request.askGzip) headers.add("Accept-Encoding: gzip");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);

  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK && ex.decoding && !ex.gzip->complete()) ex.decodeFailed = true;
  if (ex.decodeFailed) {
    ex.result.error = Error("gzip: invalid or truncated compressed body");
  } else if (rc != CURLE_OK && !ex.sinkRefused) {
    ex.result.error = Error(errorText[0] ? errorText : curl_easy_strerror(rc));
  } else if (ex.sinkRefused) {
    ex.result.error = Error("client connection lost");
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return ex.result;
}

}  // namespace harrowbay::proxy
