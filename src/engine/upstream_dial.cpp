#include "engine/upstream_dial.hpp"

#include <openssl/pem.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "http/header_text.hpp"
#include "http/proxy_env.hpp"
#include "http/response_reader.hpp"
#include "http/system_roots.hpp"
#include "http/tcp_conn.hpp"
#include "tls/tls_conn.hpp"

namespace harrowbay::engine {

namespace {

using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// "localhost" and every name under it mean this machine, whatever a resolver makes of them, as
// they do to browsers and to the libcurl client.
std::string_view resolvableName(std::string_view host) {
  constexpr std::string_view kLocalhost = "localhost";
  const bool under = host.size() > kLocalhost.size() && host[host.size() - kLocalhost.size() - 1] == '.';
  return http::equalFold(under ? host.substr(host.size() - kLocalhost.size()) : host, kLocalhost) ? kLocalhost : host;
}

// The first address of `target` that `refuse` lets through and that accepts the connection.
std::unique_ptr<http::Conn> dialTcp(const DialTarget& target, const http::LoopCheck* refuse, DialResult& out) {
  const std::string where = "dial tcp " + target.authority();
  boost::system::error_code ec;
  tcp::resolver resolver(http::socketContext());
  Clock::time_point start = Clock::now();
  auto addresses = resolver.resolve(resolvableName(target.host), target.port, ec);
  out.phases.dns = msSince(start);
  if (ec) {
    out.error = Error(where + ": lookup: " + ec.message());
    return nullptr;
  }
  start = Clock::now();
  for (const auto& entry : addresses) {
    tcp::endpoint endpoint = entry.endpoint();
    if (refuse && (*refuse)(endpoint.data())) {
      out.refused = true;
      continue;
    }
    tcp::socket socket(http::socketContext());
    socket.connect(endpoint, ec);
    if (!ec) {
      out.refused = false;
      out.address = endpoint;
      out.phases.connect = msSince(start);
      return std::make_unique<http::TcpConn>(std::move(socket));
    }
  }
  out.error = Error(where + (out.refused && !ec ? ": refused" : ": connect: " + ec.message()));
  return nullptr;
}

// Asks the proxy on conn for a tunnel to origin.
Error openTunnel(http::Conn& conn, const DialTarget& origin) {
  const std::string authority = origin.authority();
  if (Error err = conn.writeAll("CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n")) return err;
  http::ResponseReader reader(conn);
  if (Error err = reader.readHead(true)) return err;
  if (reader.status() / 100 != 2) return Error("CONNECT tunnel failed, response " + std::to_string(reader.status()));
  // The TLS session cannot start on bytes the proxy made up.
  if (!reader.unread().empty()) return Error("proxy sent data after its CONNECT answer");
  return {};
}

// Sessions servers handed out, by the name each was verified for and the trust it was verified
// against, so that the next connection to that name resumes one instead of a full handshake.
class ResumableSessions {
 public:
  static ResumableSessions& instance() {
    static ResumableSessions* sessions = new ResumableSessions;  // connection threads outlive exit
    return *sessions;
  }

  // Takes the session over.
  void keep(const std::string& name, SSL_SESSION* session) {
    std::lock_guard lock(mu_);
    if (sessions_.size() >= kMaxNames && !sessions_.contains(name)) {
      SSL_SESSION_free(sessions_.begin()->second);
      sessions_.erase(sessions_.begin());
    }
    auto [it, added] = sessions_.try_emplace(name, session);
    if (!added) {
      SSL_SESSION_free(it->second);
      it->second = session;
    }
  }

  // A session to offer `ssl`'s server, if one is known. A TLS 1.3 ticket is offered only once.
  void offer(SSL* ssl, const std::string& name) {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(name);
    if (it == sessions_.end()) return;
    SSL_set_session(ssl, it->second);
    if (SSL_SESSION_get_protocol_version(it->second) >= TLS1_3_VERSION) {
      SSL_SESSION_free(it->second);
      sessions_.erase(it);
    }
  }

 private:
  static constexpr std::size_t kMaxNames = 512;
  std::mutex mu_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// A session verified against one trust proves nothing to a connection that asks for another.
std::string sessionName(const SSL_CTX* ctx, std::string_view host) {
  const auto trust = reinterpret_cast<std::uintptr_t>(SSL_CTX_get_app_data(ctx));
  return trust == 0 ? std::string(host) : std::to_string(trust) + " " + std::string(host);
}

int onNewSession(SSL* ssl, SSL_SESSION* session) {
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name || !SSL_SESSION_is_resumable(session)) return 0;
  // A copy: OpenSSL marks the connection's own session unusable when the connection ends
  // without a close_notify, as kept connections do.
  if (SSL_SESSION* copy = SSL_SESSION_dup(session)) {
    ResumableSessions::instance().keep(sessionName(SSL_get_SSL_CTX(ssl), name), copy);
  }
  return 0;
}

// Set by the handshake on this thread when the server's alert said it has no protocol of ours.
thread_local bool refusedByAlpn = false;

void onTlsInfo(const SSL*, int where, int alert) {
  if ((where & SSL_CB_READ_ALERT) && (alert & 0xff) == SSL_AD_NO_APPLICATION_PROTOCOL) refusedByAlpn = true;
}

// A client context trusting what `trust` sets up; `id` tells its sessions apart from other trusts'.
SSL_CTX* clientContext(bool h2, std::uintptr_t id, const std::function<void(SSL_CTX*)>& trust) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  trust(c);
  SSL_CTX_set_app_data(c, reinterpret_cast<void*>(id));
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(c, onNewSession);
  static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static const unsigned char h2AndHttp11[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  if (h2) {
    SSL_CTX_set_alpn_protos(c, h2AndHttp11, sizeof h2AndHttp11);
  } else {
    SSL_CTX_set_alpn_protos(c, http11, sizeof http11);
  }
  return c;
}

std::shared_ptr<const UpstreamTrust> systemTrust() {
  static const auto trust = [] {
    const auto systemRoots = [](SSL_CTX* c) {
      const char* file = std::getenv("SSL_CERT_FILE");
      const char* dir = std::getenv("SSL_CERT_DIR");
      if ((file && *file) || (dir && *dir)) {
        SSL_CTX_load_verify_locations(c, file && *file ? file : nullptr, dir && *dir ? dir : nullptr);
      } else {
        http::trustSystemRoots(c);
      }
    };
    auto t = std::make_shared<UpstreamTrust>();
    t->http11 = clientContext(false, 0, systemRoots);
    t->withHttp2 = clientContext(true, 0, systemRoots);
    return t;
  }();
  return trust;
}

// The certificates of a PEM text; an empty store, which trusts nothing, when it holds none.
X509_STORE* storeOf(std::string_view pem) {
  X509_STORE* store = X509_STORE_new();
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_STORE_add_cert(store, cert);
    X509_free(cert);
  }
  BIO_free(bio);
  return store;
}

// The trusts of the PEMs callers asked for: few (our own CA, a test's), each made once.
class PemTrusts {
 public:
  static PemTrusts& instance() {
    static PemTrusts* trusts = new PemTrusts;  // connection threads outlive exit
    return *trusts;
  }

  std::shared_ptr<const UpstreamTrust> of(std::string_view pem) {
    std::lock_guard lock(mu_);
    if (auto it = trusts_.find(pem); it != trusts_.end()) return it->second;
    if (trusts_.size() >= kMaxPems) trusts_.erase(trusts_.begin());  // connections keep theirs alive
    const std::uintptr_t id = ++made_;
    X509_STORE* store = storeOf(pem);
    const auto useStore = [store](SSL_CTX* c) { SSL_CTX_set1_cert_store(c, store); };
    auto t = std::make_shared<UpstreamTrust>();
    t->http11 = clientContext(false, id, useStore);
    t->withHttp2 = clientContext(true, id, useStore);
    t->tag = "CA #" + std::to_string(id);
    X509_STORE_free(store);
    return trusts_.emplace(std::string(pem), std::move(t)).first->second;
  }

 private:
  static constexpr std::size_t kMaxPems = 16;
  std::mutex mu_;
  std::uintptr_t made_ = 0;
  std::map<std::string, std::shared_ptr<const UpstreamTrust>, std::less<>> trusts_;
};

}  // namespace

std::string DialTarget::authority() const {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

DialTarget dialTargetOf(std::string_view authority, std::string_view defaultPort) {
  DialTarget t;
  std::string_view port;
  if (authority.starts_with('[')) {
    std::size_t close = authority.find(']');
    t.host = std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':')
      port = authority.substr(close + 2);
  } else if (std::size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(authority.substr(0, colon));
    port = authority.substr(colon + 1);
  } else {
    t.host = std::string(authority);
  }
  t.port = port.empty() ? std::string(defaultPort) : std::string(port);
  return t;
}

UpstreamTrust::~UpstreamTrust() {
  SSL_CTX_free(http11);  // sessions still open hold contexts of their own
  SSL_CTX_free(withHttp2);
}

std::shared_ptr<const UpstreamTrust> upstreamTrust(std::string_view trustedCaPem) {
  return trustedCaPem.empty() ? systemTrust() : PemTrusts::instance().of(trustedCaPem);
}

bool choseHttp2(http::Conn& conn) {
  auto* tls = dynamic_cast<tls::TlsConn*>(&conn);
  const unsigned char* protocol = nullptr;
  unsigned length = 0;
  if (tls) SSL_get0_alpn_selected(tls->ssl(), &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

DialResult dialUpstream(const DialTarget& origin, bool tls, const DialTarget* viaProxy, const http::LoopCheck* refuse,
                        bool offerHttp2, const UpstreamTrust* trust, std::chrono::milliseconds readLimit) {
  DialResult out;
  std::unique_ptr<http::Conn> conn = dialTcp(viaProxy ? *viaProxy : origin, refuse, out);
  if (!conn) return out;
  conn->setReadTimeout(readLimit);
  if (viaProxy && tls) {
    out.error = openTunnel(*conn, origin);
    if (out.error) return out;
  }
  if (tls) {
    Clock::time_point start = Clock::now();
    refusedByAlpn = false;
    SSL_CTX* context = (trust ? trust : systemTrust().get())->context(offerHttp2);
    Result<std::unique_ptr<tls::TlsConn>> session =
        tls::TlsConn::connect(std::move(conn), context, origin.host, [&origin, context](SSL* ssl) {
          SSL_set_info_callback(ssl, onTlsInfo);
          ResumableSessions::instance().offer(ssl, sessionName(context, origin.host));
        });
    if (!session.ok()) {
      out.error = session.error();
      out.noCommonProtocol = refusedByAlpn;
      return out;
    }
    conn = *std::move(session);
    out.phases.tls = msSince(start);
  }
  conn->setReadTimeout(std::chrono::milliseconds(0));
  out.conn = std::move(conn);
  return out;
}

std::optional<UpstreamRoute> routeOf(const std::string& urlText, const http::UpstreamSettings& settings) {
  auto url = http::parseUrl(urlText);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) return std::nullopt;
  UpstreamRoute r{*url,
                  dialTargetOf(url->host, url->scheme == "https" ? "443" : "80"),
                  url->scheme == "https",
                  std::nullopt,
                  nullptr,
                  {}};
  std::string proxy = settings.fixedProxy.empty()
                          ? http::proxyFromEnvironment(url->scheme, r.origin.host, r.origin.port)
                          : std::string(settings.fixedProxy);
  if (!proxy.empty()) {
    if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
    auto proxyUrl = http::parseUrl(proxy);
    // Proxies of other kinds, and ones that want credentials, are libcurl's.
    std::string_view authority = std::string_view(proxy).substr(proxy.find("://") + 3);
    authority = authority.substr(0, authority.find('/'));
    if (!proxyUrl || proxyUrl->scheme != "http" || proxyUrl->host.empty() ||
        authority.find('@') != std::string_view::npos) {
      return std::nullopt;
    }
    r.proxy = dialTargetOf(proxyUrl->host, "80");
  }
  r.key = url->scheme + "://" + r.origin.authority() + (r.proxy ? " via " + r.proxy->authority() : "");
  if (r.tls) {
    r.trust = upstreamTrust(settings.trustedCaPem);
    if (!r.trust->tag.empty()) r.key += " trusting " + r.trust->tag;
  }
  return r;
}

bool needsCurl(const http::UpstreamSettings& s) { return s.sharedPool || s.resolveRedirect; }

std::string hostField(const http::Url& url) {
  std::string_view defaultPort = url.scheme == "https" ? ":443" : ":80";
  std::string_view host = url.host;
  if (host.ends_with(defaultPort)) host.remove_suffix(defaultPort.size());
  return std::string(host);
}

DialResult dialUpstream(const UpstreamRoute& route, const http::LoopCheck* refuse, bool offerHttp2,
                        std::chrono::milliseconds readLimit) {
  return dialUpstream(route.origin, route.tls, route.proxy ? &*route.proxy : nullptr, refuse, offerHttp2,
                      route.trust.get(), readLimit);
}

}  // namespace harrowbay::engine
