#include "engine/forward_proxy.hpp"

#include <fmt/format.h>

#include "http/local_address.hpp"
#include "base/logger.hpp"
#include "capture/capture.hpp"
#include "tls/alpn.hpp"
#include "tls/host_cert.hpp"
#include "http/host_port.hpp"
#include "http/http2_server.hpp"
#include "http/prior_knowledge.hpp"
#include "tls/tls_conn.hpp"
#include "http/upstream_client.hpp"
#include "engine/http2_upstream_client.hpp"
#include "engine/pooled_upstream_client.hpp"
#include "engine/upstream_dial.hpp"
#include "engine/websocket_relay.hpp"

namespace harrowbay::engine {

void proxyWarn(std::uint64_t session, std::string_view message) {
  logLine(fmt::format("[{:03d}] WARN: {}", session % 65536, message));
}

namespace {

constexpr std::string_view kConnectReply = "HTTP/1.0 200 OK\r\n\r\n";

void replyText(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Content-Type", "text/plain");
  w.header().set("Content-Length", std::to_string(text.size()));
  w.writeHeader(status);
  w.write(text);
}

void refuseTowardsThisMachine(http::ResponseWriter& w) {
  replyText(w, 403,
            "Forbidden: clients on other hosts may not reach this machine's own addresses through the proxy.\n");
}

// What goes upstream: the client's headers less the hop-by-hop ones. The record already
// holds them as the client sent them.
http::Headers upstreamHeaders(const http::Headers& client, bool webSocket) {
  http::Headers out;
  for (const auto& [name, value] : client.fields()) {
    std::string canonical = http::canonicalHeaderKey(name);
    if (canonical == "Accept-Encoding" || canonical == "Proxy-Connection" || canonical == "Proxy-Authenticate" ||
        canonical == "Proxy-Authorization" || (canonical == "Connection" && !webSocket)) {
      continue;
    }
    out.add(name, value);
  }
  return out;
}

// An HTTP/2 request with no content-length may still carry a body (gRPC's never declare one);
// only its DATA frames tell, so all but GET and HEAD stream one, maybe empty.
bool hasRequestBody(const http::Request& req) {
  if (req.chunked || (req.contentLength && *req.contentLength > 0)) return true;
  return req.version == 20 && !req.contentLength && req.method != "GET" && req.method != "HEAD";
}

// The HTTP/2 a request to `url` goes in when it must: offered by ALPN over TLS; from the first
// byte over plain TCP, where nothing else could ask for it.
http::HttpVersion http2For(const http::Url& url) {
  return url.scheme == "https" ? http::HttpVersion::Http2OverTls : http::HttpVersion::Http2PriorKnowledge;
}

std::string originOf(const http::Url& url) {
  return url.scheme + "://" + dialTargetOf(url.host, url.scheme == "https" ? "443" : "80").authority();
}

// Notes whether the upstream client took any of the body, after which it cannot be sent again.
class WatchedBody final : public http::BodyReader {
 public:
  explicit WatchedBody(http::BodyReader& body) : body_(body) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    taken = true;
    return body_.read(buf, n);
  }
  bool taken = false;

 private:
  http::BodyReader& body_;
};

bool bodyless(const std::string& method, int status) {
  return method == "HEAD" || (status >= 100 && status < 200) || status == 204 || status == 304;
}

// Streams the upstream answer to the client while the capture keeps what the record may hold.
class ClientSink : public http::UpstreamSink {
 public:
  ClientSink(const http::Request& req, const storage::RecordPtr& record, http::ResponseWriter& w,
             const std::function<void()>& announceRequest)
      : req_(req), record_(record), w_(w), announceRequest_(announceRequest) {}

  bool onHead(int status, http::Headers& headers) override {
    announceRequest_();  // over a kept connection no new socket has announced it
    if (record_) capture_.emplace(record_, status, headers);
    for (const auto& [name, value] : headers.fields()) w_.header().add(name, value);
    // The capture took the body over, so its length is ours to frame again, as with any
    // replaced body; an announced empty body stays as it was.
    if (!bodyless(req_.method, status) && headers.get("Content-Length") != "0") w_.header().del("Content-Length");
    eventStream_ = headers.get("Content-Type").starts_with("text/event-stream");
    w_.writeHeader(status);
    if (eventStream_) w_.flush();
    return true;
  }

  bool onBody(std::string_view chunk) override {
    if (capture_) capture_->feed(chunk);
    if (!w_.write(chunk)) return false;
    return !eventStream_ || w_.flush();
  }

  bool onTrailers(const http::Headers& trailers) override {
    for (const auto& [name, value] : trailers.fields()) w_.trailer().add(name, value);
    if (capture_) capture_->addTrailers(trailers);
    return true;
  }

  void finish(bool bodyComplete, const http::UpstreamResult& upstream) {
    if (capture_) capture_->finish(bodyComplete, &upstream);
  }

 private:
  const http::Request& req_;
  const storage::RecordPtr& record_;
  http::ResponseWriter& w_;
  const std::function<void()>& announceRequest_;
  std::optional<capture::ResponseCapture> capture_;
  bool eventStream_ = false;
};

}  // namespace

struct Proxy::Forwarded {
  bool answered = false;  // a response (head at least) reached the client
  bool complete = false;  // and all of it: the connection may carry another request
  bool loop = false;
  bool towardsThisMachine = false;  // a remote client's request for one of this machine's addresses
  Error error;
};

// What every request of one tunnel shares.
struct Proxy::Tunnel {
  std::string target;  // as the CONNECT named it
  std::string scheme;  // "https" for TLS tunnels, else "http"
  std::string clientAddr;
  storage::RecordPtr record;
};

Result<std::shared_ptr<Proxy>> Proxy::New(const tls::CA& ca, std::shared_ptr<Recorder> recorder,
                                          std::shared_ptr<http::UpstreamClient> upstream, ProxyOptions options) {
  auto keys = ca.leafKeys ? ca.leafKeys : std::make_shared<tls::KeyPool>();
  auto maker = [ca, keys](const std::string& host) { return tls::signTunnelCertificate(ca, host, keys.get()); };
  return std::make_shared<Proxy>(std::move(maker), std::move(recorder), std::move(upstream), options);
}

Proxy::Proxy(TunnelCertificateMaker makeCertificate, std::shared_ptr<Recorder> recorder,
             std::shared_ptr<http::UpstreamClient> upstream, ProxyOptions options)
    : makeCertificate_(std::move(makeCertificate)),
      recorder_(std::move(recorder)),
      upstream_(upstream ? upstream : std::make_shared<PooledUpstreamClient>()),
      http2Upstream_(options.http2Upstream ? std::move(options.http2Upstream)
                     : upstream            ? upstream_
                                           : std::make_shared<Http2UpstreamClient>(upstream_)),
      preferHttp2_(options.preferHttp2) {
  tunnelContext_.reset(SSL_CTX_new(TLS_server_method()));
  // A client offering HTTP/1.1 keeps speaking it inside the tunnel unless HTTP/2 is preferred.
  SSL_CTX_set_alpn_select_cb(tunnelContext_.get(), tls::selectApplicationProtocol, const_cast<bool*>(&preferHttp2_));
}

http::Handler Proxy::Handler() {
  auto self = shared_from_this();
  return [self](http::ResponseWriter& w, http::Request& req) { self->serve(w, req); };
}

void Proxy::serve(http::ResponseWriter& w, http::Request& req) {
  if (req.method == "CONNECT") {
    serveTunnel(w, req);
  } else {
    servePlain(w, req);
  }
}

storage::RecordPtr Proxy::requestHook(http::Request& req, const storage::RecordPtr& tunnelRecord) {
  storage::RecordPtr record = capture::captureRequest(req);
  if (!record) return nullptr;
  if (tunnelRecord && tunnelRecord->IsHTTPS) {
    record->IsHTTPS = true;
    record->Scheme = "https";
    record->Host = tunnelRecord->Host;
  }
  return record;
}

void Proxy::announceRequest(const storage::RecordPtr& record) {
  if (record && recorder_ && recorder_->OnRequest) recorder_->OnRequest(record);
}

void Proxy::announceResponse(const storage::RecordPtr& record) {
  if (record && recorder_ && recorder_->OnResponse) recorder_->OnResponse(record);
}

Proxy::Forwarded Proxy::forward(http::Request& req, const storage::RecordPtr& record, http::ResponseWriter& w) {
  // Only this machine's own clients may reach its services, whatever name or form of address
  // the request uses: the check is on each address actually connected to. The record is
  // announced once the first connection is allowed, so a refused request leaves none.
  const bool localClient = http::isLocalPeer(req.remoteAddr);
  bool announced = false;
  const std::function<void()> announce = [&] {
    if (!announced) announceRequest(record);
    announced = true;
  };
  Forwarded refused;
  http::LoopCheck refuse = [&](const sockaddr* a) {
    if (!localClient && http::isThisMachine(a)) return refused.towardsThisMachine = true;
    if (own_.contains(a)) return refused.loop = true;
    announce();
    return false;
  };
  Forwarded out = isWebSocketHandshake(req.headers) ? forwardWebSocket(req, record, w, refuse, announce)
                                                    : forwardPlain(req, record, w, refuse, announce);
  if (!out.answered) {  // else another address of the name was allowed and answered
    out.loop = refused.loop;
    out.towardsThisMachine = refused.towardsThisMachine;
  }
  return out;
}

Proxy::Forwarded Proxy::forwardPlain(http::Request& req, const storage::RecordPtr& record, http::ResponseWriter& w,
                                     const http::LoopCheck& refuse, const std::function<void()>& announce) {
  http::Headers headers = upstreamHeaders(req.headers, false);
  http::UpstreamRequest up;
  up.method = req.method;
  up.url = req.url.str();
  up.headers = &headers;
  WatchedBody body(*req.body);
  if (hasRequestBody(req)) {
    up.body = &body;
    up.contentLength = req.contentLength;
  } else if (http::saysLengthWhenEmpty(req.method)) {
    up.contentLength = 0;
  }
  http::UpstreamSettings settings;
  settings.askGzip = req.method != "HEAD" && !req.headers.has("Range");
  settings.isOwnAddress = &refuse;
  // HTTP/2 goes on as HTTP/2 where the server offers it; an HTTP/1.1 client's request becomes
  // HTTP/2 only for a server that speaks nothing else.
  if (req.version == 20 || (!http2OnlyOrigins_.empty() && http2OnlyOrigins_.contains(originOf(req.url)))) {
    settings.httpVersion = http2For(req.url);
  }

  ClientSink sink(req, record, w, announce);
  const auto send = [&] {
    http::UpstreamClient& client = settings.httpVersion == http::HttpVersion::Http1_1 ? *upstream_ : *http2Upstream_;
    return client.send(up, settings, sink);
  };
  http::UpstreamResult result = send();
  if (result.http2Only) {
    const bool again = !body.taken;
    if (again) {
      settings.httpVersion = http2For(req.url);
      result = send();
    }
    // A server that failed the second time too is left to show again what it speaks.
    if (!again || result.headSeen) http2OnlyOrigins_.add(originOf(req.url));
  }
  // A failure before any connection (a name that does not resolve) still leaves its record.
  if (!result.refusedAsLoop) announce();

  Forwarded out;
  if (result.malformedAnswer || result.http2Only) {
    // Nothing of it went out; what its head said cannot be passed on.
    replyText(w, 502,
              result.http2Only ? "The server speaks only HTTP/2, and part of the request body had already gone to it, "
                                 "so the request could not be sent again."
                               : result.error.text());
    out.answered = out.complete = true;
    return out;
  }
  out.error = result.error;
  out.answered = result.headSeen;
  out.complete = result.headSeen && !result.error;
  if (result.headSeen) {
    // The client has its whole answer before the capture decodes what it kept.
    if (!result.error) w.end();
    sink.finish(!result.error, result);
    announceResponse(record);
  }
  return out;
}

Proxy::Forwarded Proxy::forwardWebSocket(http::Request& req, const storage::RecordPtr& record, http::ResponseWriter& w,
                                         const http::LoopCheck& refuse, const std::function<void()>& announce) {
  Forwarded out;
  bool refused = false;
  http::LoopCheck check = [&](const sockaddr* a) { return refused = refuse(a); };
  Result<std::unique_ptr<http::Conn>> dialed = dialUpstream(req.url, &check);
  out.error = dialed.error();
  if (refused) return out;
  announce();
  http::Headers headers = upstreamHeaders(req.headers, true);
  if (!dialed.ok()) return out;
  std::unique_ptr<http::Conn> upstream = *std::move(dialed);
  out.error = writeRequestHead(*upstream, req.method, req.url, headers);
  if (out.error) return out;
  Result<RawResponseHead> read = readResponseHead(*upstream);
  if (!read.ok()) {
    out.error = read.error();
    return out;
  }
  const RawResponseHead& head = *read;

  if (record) capture::ResponseCapture(record, head.status, head.headers).finish(true);
  announceResponse(record);

  std::string clientBytes;
  auto client = w.hijack(clientBytes);
  out.answered = true;
  if (!client) return out;
  relayWebSocket(*client, *upstream, head, clientBytes, record);
  return out;
}

void Proxy::servePlain(http::ResponseWriter& w, http::Request& req) {
  nextSession();
  if (req.url.scheme.empty()) {
    replyText(w, 500, "This is a proxy server. Does not respond to non-proxy requests.");
    return;
  }
  storage::RecordPtr record = requestHook(req, nullptr);
  Forwarded result = forward(req, record, w);
  if (result.answered) {
    if (!result.complete) {
      w.abort();  // the body broke off after the head went out
    }
    return;
  }
  if (result.towardsThisMachine) {
    refuseTowardsThisMachine(w);
    return;
  }
  if (result.loop) {
    replyText(w, 508, "Loop detected: the request names this proxy itself.");
    return;
  }
  std::string text = result.error ? result.error.text() : "error read response " + req.url.host;
  replyText(w, 500, text);
}

void Proxy::serveTunnel(http::ResponseWriter& w, http::Request& req) {
  std::uint64_t session = nextSession();
  const std::string target = req.target;
  if (!http::validTunnelHost(target)) {
    // Whatever we accepted here would end up named in a certificate signed by our CA.
    replyText(w, 400, "CONNECT target is not a host name or IP address");
    return;
  }
  auto tunnelRecord = std::make_shared<storage::RequestRecord>();  // carries facts only; never stored
  tunnelRecord->IsHTTPS = true;
  tunnelRecord->Scheme = "https";
  http::HostPort split = http::netSplitHostPort(target);
  tunnelRecord->Host = split.err ? target : split.host;
  tunnelRecord->URL = "https://" + tunnelRecord->Host;

  std::string alreadyRead;
  auto client = w.hijack(alreadyRead);
  if (!client) return;
  if (client->writeAll(kConnectReply)) {
    client->close();
    return;
  }
  runTunnel(w, std::move(client), std::move(alreadyRead), target, tunnelRecord, session);
}

void Proxy::runTunnel(http::ResponseWriter& w, std::unique_ptr<http::Conn> client, std::string alreadyRead,
                      const std::string& target, const storage::RecordPtr& tunnelRecord, std::uint64_t connectSession) {
  if (alreadyRead.empty()) {
    char first;
    client->setReadTimeout(http::kClientWaits.firstByte);
    if (Result<std::size_t> got = client->read(&first, 1); !got.ok() || *got == 0) {
      client->close();
      return;
    }
    alreadyRead.push_back(first);
  }
  client->setReadTimeout(http::kClientWaits.head);  // the client's part of the handshake
  const bool tls = static_cast<unsigned char>(alreadyRead[0]) == 0x16;
  const std::string clientAddr = client->remoteAddr();
  std::unique_ptr<http::Conn> stream = std::move(client);
  bool http2 = false;
  if (tls) {
    Result<tls::TLSCertificate> made = makeCertificate_(tunnelRecord->Host);
    if (Error certErr = made.error()) {
      proxyWarn(connectSession, "Cannot sign host certificate with provided CA: " + certErr.text());
      std::string reply = "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/plain\r\nContent-Length: " +
                          std::to_string(certErr.text().size()) + "\r\n\r\n" + certErr.text();
      if (Error err = stream->writeAll(reply)) proxyWarn(connectSession, "Error responding to client: " + err.text());
      stream->close();
      return;
    }
    const tls::TLSCertificate& cert = *made;
    auto presentCert = [&cert](SSL* ssl) { return tls::useCertificate(ssl, cert); };
    Result<std::unique_ptr<tls::TlsConn>> session =
        tls::TlsConn::accept(std::move(stream), std::move(alreadyRead), tunnelContext_.get(), presentCert);
    if (!session.ok()) {
      proxyWarn(connectSession, fmt::format("Cannot handshake client {} {}", target, session.error().text()));
      return;
    }
    http2 = tls::negotiatedHttp2((*session)->ssl());
    stream = *std::move(session);
    alreadyRead.clear();
  } else {
    // With no ALPN to say so, a client may still start HTTP/2 (prior knowledge).
    http2 = http::readHttp2Preface(*stream, alreadyRead);
  }
  stream->setReadTimeout(std::chrono::milliseconds(0));
  const Tunnel tunnel{target, tls ? "https" : "http", clientAddr, tunnelRecord};
  if (http2) {
    serveTunnelHttp2(w, std::move(stream), std::move(alreadyRead), tunnel);
  } else {
    serveTunnelHttp1(w, std::move(stream), std::move(alreadyRead), tunnel);
  }
}

void Proxy::serveTunnelHttp1(http::ResponseWriter& connectWriter, std::unique_ptr<http::Conn> stream,
                             std::string alreadyRead, const Tunnel& tunnel) {
  auto self = shared_from_this();
  auto shared = std::make_shared<const Tunnel>(tunnel);
  http::HandedBack requests{
      std::move(stream), std::move(alreadyRead),
      [self, shared](http::ResponseWriter& w, http::Request& req) {
        if (self->serveTunnelRequest(w, req, *shared, false, self->nextSession()) != TunnelStep::next) w.abort();
      },
      [self, shared](const Error& err) {
        proxyWarn(self->nextSession(),
                  fmt::format("Cannot read request from mitm'd client {} {}", shared->target, err.text()));
      }};
  // The server waits for the tunnel's requests as for its own, holding no thread in between.
  if (connectWriter.handBack(requests)) return;
  http::ServerStream conn(std::move(requests.conn), std::move(requests.alreadyRead));
  conn.limitClientWaits(http::kClientWaits);
  http::serveStream(conn, requests.handler, requests.readFailed);
}

void Proxy::serveTunnelHttp2(http::ResponseWriter& connectWriter, std::unique_ptr<http::Conn> stream,
                             std::string alreadyRead, const Tunnel& tunnel) {
  auto self = shared_from_this();
  auto shared = std::make_shared<const Tunnel>(tunnel);
  // Streams run side by side, each on a thread of its own; where HTTP/1.1 would end the tunnel,
  // only the one stream fails.
  http::HandedBack streams{std::move(stream),
                           std::move(alreadyRead),
                           [self, shared](http::ResponseWriter& w, http::Request& req) {
                             switch (self->serveTunnelRequest(w, req, *shared, true, self->nextSession())) {
                               case TunnelStep::next:
                                 break;
                               case TunnelStep::unanswered:
                                 replyText(w, 502, "Bad Gateway");
                                 break;
                               case TunnelStep::brokenOff:
                                 w.abort();
                                 break;
                             }
                           },
                           {},
                           true};
  // Between its streams the tunnel waits on the event loop, as an HTTP/1.1 one does.
  if (connectWriter.handBack(streams)) return;
  http::serveHttp2(std::move(streams.conn), std::move(streams.alreadyRead), std::move(streams.handler));
}

Proxy::TunnelStep Proxy::serveTunnelRequest(http::ResponseWriter& w, http::Request& req, const Tunnel& tunnel,
                                            bool http2Stream, std::uint64_t session) {
  req.remoteAddr = tunnel.clientAddr;
  // An HTTP/2 stream names its origin in pseudo-fields; one without them goes to the tunnel's target.
  const bool namesOrigin = http2Stream ? req.url.scheme == tunnel.scheme && !req.url.host.empty()
                                       : req.target.starts_with(tunnel.scheme + "://");
  if (!namesOrigin) {
    std::string absolute = tunnel.scheme + "://" + tunnel.target + req.target;
    auto url = http::parseUrl(absolute);
    if (!url || url->scheme.empty()) {
      proxyWarn(session, "Illegal URL " + absolute);
      return TunnelStep::unanswered;
    }
    req.url = *url;
  }
  storage::RecordPtr record = requestHook(req, tunnel.record);
  if (req.method == "PRI") {
    announceRequest(record);
    proxyWarn(session, "HTTP2 connection failed: disallowed");
    return TunnelStep::unanswered;
  }
  Forwarded result = forward(req, record, w);
  if (result.towardsThisMachine) {
    refuseTowardsThisMachine(w);
    return TunnelStep::next;
  }
  if (!result.answered) {
    proxyWarn(session, "Cannot read response from mitm'd server " +
                           (result.loop ? std::string("loop detected: the request names this proxy itself")
                                        : result.error.text()));
    return TunnelStep::unanswered;
  }
  return result.complete ? TunnelStep::next : TunnelStep::brokenOff;
}

}  // namespace harrowbay::engine
