#include "web/fetch.hpp"

#include <fmt/format.h>

#include <boost/url/parse.hpp>
#include <memory>

#include "http/status_reason.hpp"
#include "http/upstream_client.hpp"
#include "base/ascii.hpp"

namespace harrowbay::web {

namespace {

// The client's own checks of a URL, with its error texts.
Error checkTarget(const std::string& url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    auto colon = url.find(':');
    auto slash = url.find('/');
    bool hasScheme = colon != std::string::npos && (slash == std::string::npos || colon < slash);
    return Error(fmt::format("unsupported protocol scheme \"{}\"", hasScheme ? url.substr(0, colon) : ""));
  }
  std::string scheme = toLowerAscii(parsed->scheme());
  if (scheme != "http" && scheme != "https")
    return Error(fmt::format("unsupported protocol scheme \"{}\"", std::string(parsed->scheme())));
  if (parsed->encoded_host().empty()) return Error("http: no Host in request URL");
  return Error();
}

// Credentials and cookies follow a redirect only to the same host or one of its subdomains.
bool sameDomainOrSubdomain(std::string_view dest, std::string_view initial) {
  std::string d = toLowerAscii(dest), i = toLowerAscii(initial);
  return d == i || (d.size() > i.size() && d.ends_with(i) && d[d.size() - i.size() - 1] == '.');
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

// Hands the final answer to the caller's sink and keeps a redirect to itself.
class HopSink : public http::UpstreamSink {
 public:
  explicit HopSink(FetchSink& sink) : sink_(sink) {}

  FetchHead head;
  bool finalHead = false;  // head passed to the caller's sink
  bool redirect = false;
  std::chrono::steady_clock::time_point headAt;

  void onStatusLine(std::string_view line) override {
    auto sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    std::string_view version = line.substr(0, sp);
    head.statusText = std::string(rest);
    reasonUnsaid_ = (version == "HTTP/2" || version == "HTTP/3") && rest.size() <= 3;
  }

  bool onHead(int status, http::Headers& headers) override {
    head.status = status;
    // HTTP/2 carries no reason phrase; the status text then gets the standard one.
    if (reasonUnsaid_) head.statusText = fmt::format("{} {}", status, http::statusReason(status));
    head.headers.clear();
    for (const auto& [name, value] : headers.fields()) head.headers.add(http::canonicalHeaderKey(name), value);
    if ((status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
        !head.headers.get("Location").empty()) {
      redirect = true;
      return true;
    }
    head.headers.del("Transfer-Encoding");
    finalHead = true;
    headAt = std::chrono::steady_clock::now();
    return sink_.onHead(head);
  }

  bool onBody(std::string_view data) override { return redirect || sink_.onBody(data); }

 private:
  FetchSink& sink_;
  bool reasonUnsaid_ = false;  // HTTP/2 and later send the code alone
};

}  // namespace

FetchResult fetch(const FetchRequest& request, FetchSink& sink) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = start + request.timeout;
  FetchResult result;
  auto elapsed = [&] { return std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start); };

  std::string method = request.method.empty() ? "GET" : request.method;
  std::string url = request.url;
  std::optional<std::string> body = request.body;
  http::Headers headers;
  for (const auto& [name, value] : request.headers) {
    if (!isClientOwned(name)) headers.add(name, value);
  }

  if (Error err = checkTarget(url)) {
    result.error = Error::wrap(fmt::format("{} \"{}\"", operationName(method), url), err);
    return result;
  }
  const std::string initialHost = std::string(boost::urls::parse_uri(url)->host_name());

  http::UpstreamSession connections;  // kept across the redirects of this call
  for (int redirects = 0;; ++redirects) {
    if (Error err = checkTarget(url)) {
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

    http::UpstreamRequest hop{method, url, &headers, nullptr, std::nullopt};
    std::unique_ptr<http::BodyReader> bodyReader;
    if (body) {
      bodyReader = http::bodyFromString(*body);
      hop.body = bodyReader.get();
      hop.contentLength = body->size();
    } else if (http::saysLengthWhenEmpty(method)) {
      hop.contentLength = 0;
    }
    http::UpstreamSettings settings;
    // Our own gzip, so that a gzip answer is decoded and relabelled the same on every path.
    settings.askGzip = !headers.has("Accept-Encoding") && !headers.has("Range") && method != "HEAD";
    settings.httpVersion = http::HttpVersion::Http2OverTls;
    settings.timeLimit = remaining;
    settings.sharedPool = request.pooled;
    settings.resolveRedirect = true;
    settings.isOwnAddress = request.isOwnAddress;
    HopSink hopSink(sink);
    http::UpstreamResult sent = http::sendUpstream(hop, settings, hopSink, connections);

    if (hopSink.finalHead) {
      result.headSeen = true;
      result.toHead = std::chrono::duration_cast<std::chrono::milliseconds>(hopSink.headAt - start);
      result.error = sent.error;
      return result;
    }
    result.toHead = elapsed();
    if (sent.refusedAsLoop) {
      result.refusedAsLoop = true;
      result.error = Error(fmt::format("{} \"{}\": loop detected: the URL leads back to this program's own port",
                                       operationName(method), url));
      return result;
    }
    if (sent.error) {
      result.error = Error(fmt::format("{} \"{}\": {}", operationName(method), url, sent.error.text()));
      return result;
    }
    if (!hopSink.redirect) {
      result.error = Error(fmt::format("{} \"{}\": no answer from the server", operationName(method), url));
      return result;
    }
    if (sent.redirectUrl.empty()) {
      result.error = Error(fmt::format("{} \"{}\": failed to parse Location header \"{}\"", operationName(method), url,
                                       hopSink.head.headers.get("Location")));
      return result;
    }
    std::string nextUrl = std::move(sent.redirectUrl);
    if (redirects + 1 > request.maxRedirects) {
      std::string why = request.tooManyRedirects.empty()
                            ? fmt::format("stopped after {} redirects", request.maxRedirects)
                            : request.tooManyRedirects;
      result.error = Error(fmt::format("{} \"{}\": {}", operationName(method), nextUrl, why));
      return result;
    }
    if (hopSink.head.status == 301 || hopSink.head.status == 302 || hopSink.head.status == 303) {
      if (method != "GET" && method != "HEAD") method = "GET";
      body.reset();
    }
    if (auto parsed = boost::urls::parse_uri(nextUrl);
        parsed && !sameDomainOrSubdomain(parsed->host_name(), initialHost)) {
      // Credentials stay with the host they were meant for.
      for (std::string_view name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) headers.del(name);
    }
    url = std::move(nextUrl);
  }
}

}  // namespace harrowbay::web
