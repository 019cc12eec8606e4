#include "engine/websocket_relay.hpp"

#include <openssl/ssl.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstdlib>
#include <mutex>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "base/ascii.hpp"
#include "capture/websocket_frames.hpp"
#include "http/local_address.hpp"
#include "tls/openssl_support.hpp"
#include "http/system_roots.hpp"
#include "tls/tls_conn.hpp"

namespace harrowbay::proxy {

namespace http = boost::beast::http;

bool isWebSocketHandshake(const net::Headers& headers) {
  return headers.hasToken("Connection", "upgrade") && headers.hasToken("Upgrade", "websocket");
}

namespace {

SSL_CTX* clientContext() {
  static SSL_CTX* ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    if ((file && *file) || (dir && *dir)) {
      SSL_CTX_load_verify_locations(c, file && *file ? file : nullptr, dir && *dir ? dir : nullptr);
    } else {
      trustSystemRoots(c);
    }
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    static const unsigned char http11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    SSL_CTX_set_alpn_protos(c, http11, sizeof http11);
    return c;
  }();
  return ctx;
}

void splitHostPort(const net::Url& url, std::string& host, std::string& port) {
  std::string_view authority = url.host;
  std::string_view h = authority, p;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    h = authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
    if (close != std::string_view::npos && close + 1 < authority.size() && authority[close + 1] == ':') {
      p = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    h = authority.substr(0, colon);
    p = authority.substr(colon + 1);
  }
  host = std::string(h);
  port = p.empty() ? (url.scheme == "https" || url.scheme == "wss" ? "443" : "80") : std::string(p);
}

}  // namespace

std::unique_ptr<net::Conn> dialUpstream(const net::Url& url, Error& err, const LoopCheck* refuse) {
  std::string host, port;
  splitHostPort(url, host, port);
  auto conn = net::dialTcp(host, port, err);
  if (conn && refuse) {
    auto peer = net::peerEndpoint(conn->remoteAddr());
    if (!peer || (*refuse)(peer->data())) {
      err = Error("dial tcp " + url.host + ": refused");
      return nullptr;
    }
  }
  if (!conn || (url.scheme != "https" && url.scheme != "wss")) return conn;
  return TlsConn::connect(std::move(conn), clientContext(), host, err);
}

bool writeRequestHead(net::Conn& conn, const std::string& method, const net::Url& url, const net::Headers& headers,
                      Error& err) {
  std::string head = method + " " + url.requestUri() + " HTTP/1.1\r\n";
  if (!headers.has("Host")) head += "Host: " + url.host + "\r\n";
  for (const auto& [name, value] : headers.fields()) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return conn.writeAll(head, err);
}

bool readResponseHead(net::Conn& conn, RawResponseHead& head, Error& err) {
  constexpr std::size_t kMaxHead = 64 * 1024;
  std::string data;
  std::size_t end = std::string::npos;
  char buf[4096];
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > kMaxHead) {
      err = Error("response head too large");
      return false;
    }
    std::ptrdiff_t got = conn.read(buf, sizeof buf, err);
    if (got <= 0) {
      if (got == 0) err = Error("unexpected EOF reading response head");
      return false;
    }
    data.append(buf, static_cast<std::size_t>(got));
  }
  head.bytes = data.substr(0, end + 4);
  head.afterHead = data.substr(end + 4);
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a 101 has no body; we only want the head
  boost::beast::error_code ec;
  parser.put(boost::asio::buffer(head.bytes), ec);
  if (ec || !parser.is_header_done()) {
    err = Error("malformed HTTP response: " + (ec ? ec.message() : std::string("incomplete head")));
    return false;
  }
  const auto& msg = parser.get();
  head.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    head.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  return true;
}

void joinConnections(net::Conn& a, net::Conn& b, const JoinWatch& watch) {
  // One thread, polling both sockets: a TLS session may not be read and written from two
  // threads at once.
  auto pending = [](net::Conn& c) {
    auto* tls = dynamic_cast<TlsConn*>(&c);
    return tls && tls->hasPending();
  };
  char buf[16 * 1024];
  for (;;) {
    bool readA = pending(a), readB = pending(b);
    if (!readA && !readB) {
#ifdef _WIN32
      WSAPOLLFD fds[2] = {{static_cast<SOCKET>(a.nativeHandle()), POLLRDNORM, 0},
                          {static_cast<SOCKET>(b.nativeHandle()), POLLRDNORM, 0}};
      if (WSAPoll(fds, 2, -1) < 0) break;
#else
      pollfd fds[2] = {{static_cast<int>(a.nativeHandle()), POLLIN, 0},
                       {static_cast<int>(b.nativeHandle()), POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) break;
#endif
      readA = fds[0].revents != 0;
      readB = fds[1].revents != 0;
    }
    bool ok = true;
    for (auto [from, to, ready] : {std::tuple<net::Conn*, net::Conn*, bool>{&a, &b, readA}, {&b, &a, readB}}) {
      if (!ready || !ok) continue;
      Error err;
      std::ptrdiff_t got = from->read(buf, sizeof buf, err);
      const std::string_view bytes(buf, got > 0 ? static_cast<std::size_t>(got) : 0);
      ok = got > 0 && to->writeAll(bytes, err);
      if (ok && watch) watch(from == &a, bytes);
    }
    if (!ok) break;
  }
  a.close();
  b.close();
}

namespace {

// The 101 agreed on permessage-deflate: one of the listed extensions is it, parameters aside.
bool agreesOnDeflate(const net::Headers& headers) {
  for (std::string_view extension : headers.tokens("Sec-WebSocket-Extensions")) {
    extension = extension.substr(0, extension.find(';'));
    while (!extension.empty() && (extension.back() == ' ' || extension.back() == '\t')) extension.remove_suffix(1);
    if (web::equalsIgnoreCase(extension, "permessage-deflate")) return true;
  }
  return false;
}

}  // namespace

void relayWebSocket(net::Conn& client, net::Conn& upstream, const RawResponseHead& head, std::string_view clientBytes,
                    const storage::RecordPtr& record) {
  Error err;
  if (!client.writeAll(head.bytes, err) || !client.writeAll(head.afterHead, err) ||
      !upstream.writeAll(clientBytes, err)) {
    client.close();
    upstream.close();
    return;
  }
  if (!record) {
    joinConnections(client, upstream);
    return;
  }
  auto keep = [&record](storage::WebSocketMessage message) { return record->Stream.addMessage(std::move(message)); };
  const bool deflate = agreesOnDeflate(head.headers);
  WebSocketFrameReader fromClient(storage::MessageDirection::ClientToServer, deflate, keep);
  WebSocketFrameReader fromServer(storage::MessageDirection::ServerToClient, deflate, keep);
  bool watching = true;
  // Watching is a copy on the side: whatever goes wrong in it ends the watching, not the relay.
  auto watch = [&](bool fromA, std::string_view bytes) {
    if (!watching) return;
    try {
      WebSocketFrameReader& reader = fromA ? fromClient : fromServer;
      reader.feed(bytes);
      watching = !fromClient.stopped() || !fromServer.stopped();
    } catch (...) {
      watching = false;
    }
  };
  watch(false, head.afterHead);
  watch(true, clientBytes);
  joinConnections(client, upstream, watch);
}

}  // namespace harrowbay::proxy
