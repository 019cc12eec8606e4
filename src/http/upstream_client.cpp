#include "http/upstream_client.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

#include "http/header_text.hpp"
#include "http/proxy_env.hpp"
#include "http/system_roots.hpp"
#include "http/thread_owned.hpp"
#include "http/upstream_answer.hpp"

namespace harrowbay::http {

namespace {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections, DNS answers and TLS sessions shared by every pooled exchange, each kind under a
// lock of its own.
CURLSH* sharedPool() {
  static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  static CURLSH* share = [] {
    CURLSH* s = curl_share_init();
    curl_share_setopt(
        s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void*) { locks[d].lock(); });
    curl_share_setopt(
        s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void*) { locks[d].unlock(); });
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The code of "HTTP/1.1 404 Not Found"; 0 when there is none.
int statusOf(std::string_view statusLine) {
  std::size_t sp = statusLine.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view rest = trimmed(statusLine.substr(sp + 1));
  int status = 0;
  for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    status = status * 10 + (rest[i] - '0');
  }
  return status;
}

// Every Content-Length value names the same number of bytes. Differing ones leave two ends
// to the body, and whichever we took, the bytes after it would be another answer's.
bool soundLength(const Headers& headers) {
  std::optional<std::uint64_t> length;
  for (std::string_view value : headers.tokens("Content-Length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc() || end != value.data() + value.size() || (length && *length != n)) return false;
    length = n;
  }
  return true;
}

// "Name: value" of a header or trailer line, trimmed; an empty name when there is no colon.
Headers::Field fieldOf(std::string_view line) {
  line = trimmed(line);
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))};
}

// One request and its answer: reads the heads as curl hands them over line by line, and passes
// the final one and the body on.
class Exchange {
 public:
  Exchange(const UpstreamSettings& settings, UpstreamSink& sink)
      : settings_(settings), sink_(sink), answer_(settings, sink, result) {}

  UpstreamResult result;

  bool headerLine(std::string_view line) {
    if (!inHead_) {
      if (auto field = fieldOf(line); !field.first.empty())
        trailers_.add(std::move(field.first), std::move(field.second));
      return true;
    }
    if (line.starts_with("HTTP/")) {
      headers_.clear();
      field_ = {};
      line = trimmed(line);
      status_ = statusOf(line);
      sink_.onStatusLine(line);
      return true;
    }
    if (line.front() == ' ' || line.front() == '\t') {
      // A folded line continues the field before it.
      if (!field_.first.empty()) field_.second.append(" ").append(trimmed(line));
      return true;
    }
    addField();
    if (!trimmed(line).empty()) {
      field_ = fieldOf(line);
      return true;
    }
    // Interim answers (100 Continue and the like) stay between us and the server.
    if (status_ >= 100 && status_ < 200 && status_ != 101) return true;
    if (!soundLength(headers_)) {
      result.malformedAnswer = true;
      framingError_ = Error("upstream sent conflicting or invalid Content-Length values");
      return false;
    }
    inHead_ = false;
    return answer_.head(status_, headers_);
  }

  bool body(std::string_view chunk) { return answer_.body(chunk); }

  // The exchange's error once curl is done with it, the first cause first.
  void finish(CURLcode rc, const char* errorText) {
    if (framingError_) {
      result.error = framingError_;
      return;
    }
    answer_.finish(rc == CURLE_OK ? Error() : Error(errorText[0] ? errorText : curl_easy_strerror(rc)), trailers_);
  }

  const LoopCheck* isOwnAddress() const { return settings_.isOwnAddress; }

 private:
  void addField() {
    if (field_.first.empty()) return;
    headers_.add(std::move(field_.first), std::move(field_.second));
    field_ = {};
  }

  const UpstreamSettings& settings_;
  UpstreamSink& sink_;
  UpstreamAnswer answer_;
  int status_ = 0;
  Headers headers_;
  Headers::Field field_;  // the last field read, which a folded line may still extend
  Headers trailers_;
  bool inHead_ = true;
  Error framingError_;
};

size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  return n == 0 || static_cast<Exchange*>(user)->headerLine(std::string_view(data, n)) ? n : 0;
}

size_t onBodyData(char* data, size_t size, size_t count, void* user) {
  size_t n = size * count;
  return static_cast<Exchange*>(user)->body(std::string_view(data, n)) ? n : 0;
}

// The request body, and when curl last took a piece of it: the end of the send phase (with a
// known length curl stops reading at the last byte, without a read that finds the end).
struct Upload {
  BodyReader* body;
  std::optional<std::chrono::steady_clock::time_point> lastRead;
};

size_t onUploadData(char* buffer, size_t size, size_t count, void* user) {
  auto* upload = static_cast<Upload*>(user);
  Result<std::size_t> got = upload->body->read(buffer, size * count);
  upload->lastRead = std::chrono::steady_clock::now();
  return got.ok() ? *got : CURL_READFUNC_ABORT;
}

// curl's moments of the exchange, in microseconds from its start, turned into phases. Without a
// body the request goes out whole at pre-transfer, so its send phase is curl's setup before it.
UpstreamTimings phasesOf(CURL* curl, std::optional<curl_off_t> uploadEnded) {
  auto at = [curl](CURLINFO info) {
    curl_off_t us = 0;
    curl_easy_getinfo(curl, info, &us);
    return us;
  };
  auto ms = [](curl_off_t us) { return static_cast<double>(us) / 1000; };
  long newConnections = 0;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &newConnections);
  const curl_off_t dns = at(CURLINFO_NAMELOOKUP_TIME_T), connect = at(CURLINFO_CONNECT_TIME_T),
                   tls = at(CURLINFO_APPCONNECT_TIME_T), pretransfer = at(CURLINFO_PRETRANSFER_TIME_T),
                   firstByte = at(CURLINFO_STARTTRANSFER_TIME_T), total = at(CURLINFO_TOTAL_TIME_T);
  UpstreamTimings t;
  curl_off_t ready = 0;  // when the connection could carry the request
  if (newConnections > 0) {
    t.dns = ms(dns);
    t.connect = ms(std::max<curl_off_t>(connect - dns, 0));
    ready = connect;
    if (tls > 0) {
      t.tls = ms(std::max<curl_off_t>(tls - connect, 0));
      ready = tls;
    }
  }
  // Each moment is clamped to the ones before it, so no phase comes out negative.
  const curl_off_t answered = std::max(firstByte, ready);
  const curl_off_t sent = std::clamp(uploadEnded.value_or(pretransfer), ready, answered);
  t.send = ms(sent - ready);
  t.wait = ms(answered - sent);
  t.receive = ms(std::max(total, answered) - answered);
  return t;
}

curl_socket_t onOpenSocket(void* user, curlsocktype, struct curl_sockaddr* address) {
  auto* ex = static_cast<Exchange*>(user);
  if ((*ex->isOwnAddress())(&address->addr)) {
    ex->result.refusedAsLoop = true;
    return CURL_SOCKET_BAD;
  }
  return socket(address->family, address->socktype, address->protocol);
}

// The proxy the environment names for an absolute URL.
std::string proxyForUrl(const std::string& url) {
  std::string scheme, host, port;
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
  return proxyFromEnvironment(scheme, host, port);
}

void chooseProxy(CURL* curl, const std::string& url, std::string_view fixedProxy) {
  if (fixedProxy.empty()) {
    // "" keeps curl from reading the environment itself.
    curl_easy_setopt(curl, CURLOPT_PROXY, proxyForUrl(url).c_str());
    return;
  }
  curl_easy_setopt(curl, CURLOPT_PROXY, std::string(fixedProxy).c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "");
  if (url.starts_with("https:")) curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
}

void chooseTrust(CURL* curl, std::string_view trustedCaPem) {
  if (trustedCaPem.empty()) {
    trustSystemRoots(curl);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir) curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    return;
  }
  curl_blob ca{const_cast<char*>(trustedCaPem.data()), trustedCaPem.size(), CURL_BLOB_NOCOPY};
  curl_easy_setopt(curl, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(curl, CURLOPT_CAINFO_BLOB, &ca);
}

void chooseMethodAndBody(CURL* curl, const UpstreamRequest& request, Upload& upload) {
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.body || request.contentLength) {
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (request.body) {
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, onUploadData);
      curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
    }
    if (request.contentLength) {
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*request.contentLength));
    }
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

long curlVersionOf(HttpVersion version) {
  switch (version) {
    case HttpVersion::Http1_1:
      return CURL_HTTP_VERSION_1_1;
    case HttpVersion::Http2OverTls:
      return CURL_HTTP_VERSION_2TLS;
    case HttpVersion::Http2PriorKnowledge:
      return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  }
  return CURL_HTTP_VERSION_1_1;
}

// Fields about one HTTP/1.1 connection, which HTTP/2 forbids; "te" is allowed there only as
// "trailers" (what gRPC servers ask for).
bool connectionSpecific(std::string_view name, std::string_view value) {
  for (std::string_view hop : {"Connection", "Keep-Alive", "Proxy-Connection", "Upgrade"}) {
    if (equalFold(name, hop)) return true;
  }
  return equalFold(name, "TE") && !equalFold(value, "trailers");
}

// The request's fields in order, and nothing of curl's own that the client did not send.
void sendHeaders(CURL* curl, const UpstreamRequest& request, const UpstreamSettings& settings, HeaderList& out) {
  bool hasAccept = false, hasExpect = false, hasUserAgent = false;
  const bool http2 = settings.httpVersion != HttpVersion::Http1_1;
  if (request.headers) {
    for (const auto& [name, value] : request.headers->fields()) {
      if (equalFold(name, "Content-Length") || equalFold(name, "Transfer-Encoding")) continue;
      if (http2 && connectionSpecific(name, value)) continue;
      hasAccept = hasAccept || equalFold(name, "Accept");
      hasExpect = hasExpect || equalFold(name, "Expect");
      hasUserAgent = hasUserAgent || equalFold(name, "User-Agent");
      out.add(value.empty() ? name + ";" : name + ": " + value);
    }
  }
  if (!hasAccept) out.add("Accept:");
  if (!hasExpect) out.add("Expect:");
  if (settings.askGzip) out.add("Accept-Encoding: gzip");
  if (!hasUserAgent && settings.defaultUserAgent) curl_easy_setopt(curl, CURLOPT_USERAGENT, kDefaultUserAgent);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, out.list);
}

}  // namespace

bool saysLengthWhenEmpty(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

UpstreamSession::UpstreamSession() : curl_((curlGlobalInit(), curl_easy_init())) {}

UpstreamSession::~UpstreamSession() { curl_easy_cleanup(curl_); }

UpstreamSession& UpstreamSession::thisThread() { return threadOwned<UpstreamSession>(); }

UpstreamResult sendUpstream(const UpstreamRequest& request, const UpstreamSettings& settings, UpstreamSink& sink,
                            UpstreamSession& session) {
  Exchange ex(settings, sink);
  CURL* curl = session.curl_;
  if (!curl) {
    ex.result.error = Error("curl: cannot create a transfer");
    return ex.result;
  }
  curl_easy_reset(curl);
  char errorText[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, curlVersionOf(settings.httpVersion));
  curl_easy_setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  if (settings.isOwnAddress) {
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &ex);
  }
  if (settings.timeLimit.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(settings.timeLimit.count()));
  }
  if (settings.sharedPool) curl_easy_setopt(curl, CURLOPT_SHARE, sharedPool());
  chooseProxy(curl, request.url, settings.fixedProxy);
  chooseTrust(curl, settings.trustedCaPem);
  Upload upload{request.body, std::nullopt};
  chooseMethodAndBody(curl, request, upload);
  HeaderList headers;
  sendHeaders(curl, request, settings, headers);

  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(curl);
  ex.finish(rc, errorText);
  std::optional<curl_off_t> uploadEnded;
  if (upload.lastRead) {
    uploadEnded = std::chrono::duration_cast<std::chrono::microseconds>(*upload.lastRead - started).count();
  }
  ex.result.timings = phasesOf(curl, uploadEnded);
  if (settings.resolveRedirect) {
    char* next = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &next) == CURLE_OK && next) ex.result.redirectUrl = next;
  }
  // Nothing may point into this frame once it is gone.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  return ex.result;
}

}  // namespace harrowbay::http
