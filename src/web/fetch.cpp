#include "web/fetch.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <boost/url/parse.hpp>
#include <memory>
#include <mutex>

#include "net/proxy_env.hpp"
#include "proxy/system_roots.hpp"
#include "web/ascii.hpp"
#include "web/gunzip.hpp"

namespace harrowbay::web {

namespace {

constexpr const char* kUserAgent = "Harrowbay/1.0";

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Connections, DNS answers and TLS sessions shared by every pooled call, each kind under a
// lock of its own.
CURLSH* connectionPool() {
  static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  static CURLSH* share = [] {
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void*) {
      locks[d].lock();
    });
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void*) { locks[d].unlock(); });
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// HTTP/2 carries no reason phrase; the status text then gets the standard one.
std::string_view standardReason(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

struct Target {
  std::string scheme;  // lower case
  std::string host;    // as written, brackets kept
  std::string port;    // explicit or the scheme's default
};

// The client's own checks of a URL, with its error texts.
std::optional<Target> checkTarget(const std::string& url, Error& err) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    auto colon = url.find(':');
    auto slash = url.find('/');
    bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
    err = Error(fmt::format("unsupported protocol scheme \"{}\"", hasScheme ? url.substr(0, colon) : ""));
    return std::nullopt;
  }
  Target t;
  t.scheme = toLowerAscii(parsed->scheme());
  if (t.scheme != "http" && t.scheme != "https") {
    err = Error(fmt::format("unsupported protocol scheme \"{}\"", std::string(parsed->scheme())));
    return std::nullopt;
  }
  t.host = std::string(parsed->encoded_host());
  if (t.host.empty()) {
    err = Error("http: no Host in request URL");
    return std::nullopt;
  }
  t.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                         : (t.scheme == "https" ? "443" : "80");
  return t;
}

// Credentials and cookies follow a redirect only to the same host or one of its subdomains.
bool sameDomainOrSubdomain(std::string_view dest, std::string_view initial) {
  std::string d = toLowerAscii(dest), i = toLowerAscii(initial);
  return d == i || (d.size() > i.size() && d.ends_with(i) && d[d.size() - i.size() - 1] == '.');
}

bool isSensitive(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Www-Authenticate") ||
         equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Cookie2");
}

bool isClientOwned(std::string_view name) {
  return equalsIgnoreCase(name, "Host") || equalsIgnoreCase(name, "Content-Length") ||
         equalsIgnoreCase(name, "Transfer-Encoding") || equalsIgnoreCase(name, "Trailer");
}

// "GET" -> "Get", as the failure texts name the operation.
std::string operationName(std::string_view method) {
  std::string out = toLowerAscii(method);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// One request and answer on the wire: a redirect, or the final answer passed to the sink.
struct Exchange {
  FetchSink& sink;
  bool askedGzip = false;

  FetchHead head;
  std::vector<net::Headers::Field> fields;  // of the head being read
  bool finalHead = false;  // head passed to the sink
  bool redirect = false;
  std::unique_ptr<Gunzip> gunzip;
  bool sinkRefused = false;
  Error bodyError;
  std::chrono::steady_clock::time_point headAt;

  explicit Exchange(FetchSink& s) : sink(s) {}

  bool endOfHead() {
    if (head.status < 200) return true;  // an interim answer; the real one follows
    for (auto& [name, value] : fields) head.headers.add(std::move(name), std::move(value));
    fields.clear();
    if ((head.status == 301 || head.status == 302 || head.status == 303 || head.status == 307 ||
         head.status == 308) &&
        !head.headers.get("Location").empty()) {
      redirect = true;
      return true;
    }
    head.headers.del("Transfer-Encoding");
    if (askedGzip && equalsIgnoreCase(trim(head.headers.get("Content-Encoding")), "gzip")) {
      head.headers.del("Content-Encoding");
      head.headers.del("Content-Length");
      gunzip = std::make_unique<Gunzip>();
    }
    finalHead = true;
    headAt = std::chrono::steady_clock::now();
    if (!sink.onHead(head)) {
      sinkRefused = true;
      return false;
    }
    return true;
  }

  bool headerLine(std::string_view line) {
    if (finalHead || redirect) return true;  // trailers
    if (line.starts_with("HTTP/")) {
      head = FetchHead{};
      fields.clear();
      auto sp = line.find(' ');
      std::string_view rest = sp == std::string_view::npos ? std::string_view() : trim(line.substr(sp + 1));
      std::string_view version = line.substr(0, sp);
      head.status = 0;
      for (std::size_t i = 0; i < rest.size() && i < 3 && std::isdigit(static_cast<unsigned char>(rest[i])); ++i) {
        head.status = head.status * 10 + (rest[i] - '0');
      }
      head.statusText = std::string(rest);
      if ((version == "HTTP/2" || version == "HTTP/3") && rest.size() <= 3) {
        head.statusText = fmt::format("{} {}", head.status, standardReason(head.status));
      }
      return true;
    }
    std::string_view content = line;
    while (!content.empty() && (content.back() == '\r' || content.back() == '\n')) content.remove_suffix(1);
    if (content.empty()) return endOfHead();
    if (content.front() == ' ' || content.front() == '\t') {
      // A folded line continues the previous field.
      if (!fields.empty()) fields.back().second += " " + std::string(trim(content));
      return true;
    }
    auto colon = content.find(':');
    if (colon == std::string_view::npos) return true;
    fields.emplace_back(net::canonicalHeaderKey(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
    return true;
  }

  bool body(std::string_view data) {
    if (!finalHead) return true;  // a redirect's body
    if (gunzip) {
      if (!gunzip->feed(data, [this](std::string_view piece) { return sink.onBody(piece); }, bodyError)) {
        if (!bodyError) sinkRefused = true;
        return false;
      }
      return true;
    }
    if (!sink.onBody(data)) {
      sinkRefused = true;
      return false;
    }
    return true;
  }
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->headerLine(std::string_view(data, size * n)) ? size * n : 0;
}

size_t onWrite(char* data, size_t size, size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  return ex->body(std::string_view(data, size * n)) ? size * n : 0;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

FetchResult fetch(const FetchRequest& request, FetchSink& sink) {
  curlGlobalInit();
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + request.timeout;
  FetchResult result;
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start); };

  std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  std::optional<std::string> body = request.body;
  auto headers = request.headers;
  std::erase_if(headers, [](const auto& h) { return isClientOwned(h.first); });
  auto has = [&](std::string_view name) {
    for (auto& h : headers) {
      if (equalsIgnoreCase(h.first, name)) return true;
    }
    return false;
  };

  Error err;
  auto first = checkTarget(url, err);
  if (!first) {
    result.error = Error::wrap(fmt::format("{} \"{}\"", operationName(method), url), err);
    return result;
  }
  const std::string initialHost = std::string(boost::urls::parse_uri(url)->host_name());

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = Error("curl: cannot create a transfer");
    return result;
  }
  for (int redirects = 0;; ++redirects) {
    auto target = checkTarget(url, err);
    if (!target) {
      result.error = Error::wrap(fmt::format("{} \"{}\"", operationName(method), url), err);
      result.toHead = elapsed();
      return result;
    }
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (remaining.count() <= 0) {
      result.error = Error(fmt::format("{} \"{}\": Client.Timeout exceeded", operationName(method), url));
      result.toHead = elapsed();
      return result;
    }

    // Our own gzip, so that a gzip answer is decoded and relabelled the same on every path.
    bool askGzip = !has("Accept-Encoding") && !has("Range") && method != "HEAD";
    std::unique_ptr<curl_slist, SlistDeleter> list;
    auto append = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
    for (auto& [name, value] : headers) append(value.empty() ? name + ";" : name + ": " + value);
    if (askGzip) append("Accept-Encoding: gzip");
    if (!has("Accept")) append("Accept:");  // libcurl's own default otherwise
    append("Expect:");
    if (body && !has("Content-Type")) append("Content-Type:");

    CURL* c = curl.get();
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE] = {0};
    Exchange ex(sink);
    ex.askedGzip = askGzip;
    std::string proxy = net::proxyFromEnvironment(target->scheme, target->host, target->port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" keeps libcurl off the environment
    proxy::trustSystemRoots(c);
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    if (request.pooled) curl_easy_setopt(c, CURLOPT_SHARE, connectionPool());
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (body || method == "POST" || method == "PUT" || method == "PATCH") {
      // These three always say how long their body is, also when it is empty.
      const std::string& bytes = body ? *body : std::string();
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, bytes.c_str());
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    auto failure = [&] { return std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)); };

    if (ex.finalHead) {
      result.headSeen = true;
      result.toHead = std::chrono::duration_cast<std::chrono::milliseconds>(ex.headAt - start);
      if (ex.sinkRefused) {
        result.error = Error("the receiver stopped reading");
      } else if (ex.bodyError) {
        result.error = ex.bodyError;
      } else if (rc != CURLE_OK) {
        result.error = Error(failure());
      } else if (ex.gunzip && !ex.gunzip->complete()) {
        result.error = Error("unexpected EOF");
      }
      return result;
    }
    result.toHead = elapsed();
    if (rc != CURLE_OK) {
      result.error = Error(fmt::format("{} \"{}\": {}", operationName(method), url, failure()));
      return result;
    }
    if (!ex.redirect) {
      result.error = Error(fmt::format("{} \"{}\": no answer from the server", operationName(method), url));
      return result;
    }

    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) {
      result.error = Error(fmt::format("{} \"{}\": failed to parse Location header \"{}\"", operationName(method), url,
                                       ex.head.headers.get("Location")));
      return result;
    }
    std::string nextUrl = next;
    if (redirects + 1 > request.maxRedirects) {
      std::string why = request.tooManyRedirects.empty()
                            ? fmt::format("stopped after {} redirects", request.maxRedirects)
                            : request.tooManyRedirects;
      result.error = Error(fmt::format("{} \"{}\": {}", operationName(method), nextUrl, why));
      return result;
    }
    if (ex.head.status == 301 || ex.head.status == 302 || ex.head.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    if (auto parsed = boost::urls::parse_uri(nextUrl);
        parsed && !sameDomainOrSubdomain(parsed->host_name(), initialHost)) {
      std::erase_if(headers, [](const auto& h) { return isSensitive(h.first); });
    }
    url = std::move(nextUrl);
  }
}

}  // namespace harrowbay::web
