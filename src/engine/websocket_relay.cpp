#include "engine/websocket_relay.hpp"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#endif

#include "base/ascii.hpp"
#include "capture/websocket_frames.hpp"
#include "engine/upstream_dial.hpp"
#include "http/response_reader.hpp"
#include "tls/tls_conn.hpp"

namespace harrowbay::engine {

bool isWebSocketHandshake(const http::Headers& headers) {
  return headers.hasToken("Connection", "upgrade") && headers.hasToken("Upgrade", "websocket");
}

Result<std::unique_ptr<http::Conn>> dialUpstream(const http::Url& url, const http::LoopCheck* refuse) {
  const bool tls = url.scheme == "https" || url.scheme == "wss";
  DialTarget origin = dialTargetOf(url.host, tls ? "443" : "80");
  DialResult dialed = dialUpstream(origin, tls, nullptr, refuse);
  if (!dialed.conn) return dialed.error;
  return std::move(dialed.conn);
}

Error writeRequestHead(http::Conn& conn, const std::string& method, const http::Url& url,
                       const http::Headers& headers) {
  std::string head = method + " " + url.requestUri() + " HTTP/1.1\r\n";
  if (!headers.has("Host")) head += "Host: " + url.host + "\r\n";
  for (const auto& [name, value] : headers.fields()) head += name + ": " + value + "\r\n";
  head += "\r\n";
  return conn.writeAll(head);
}

Result<RawResponseHead> readResponseHead(http::Conn& conn) {
  http::ResponseReader reader(conn);
  if (Error err = reader.readHead(true)) return err;
  return RawResponseHead{reader.status(), reader.headers(), std::string(reader.headBytes()),
                         std::string(reader.unread())};
}

void joinConnections(http::Conn& a, http::Conn& b, const JoinWatch& watch) {
  // One thread, polling both sockets: a TLS session may not be read and written from two
  // threads at once.
  auto pending = [](http::Conn& c) {
    auto* tls = dynamic_cast<tls::TlsConn*>(&c);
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
    for (auto [from, to, ready] : {std::tuple<http::Conn*, http::Conn*, bool>{&a, &b, readA}, {&b, &a, readB}}) {
      if (!ready || !ok) continue;
      Result<std::size_t> got = from->read(buf, sizeof buf);
      const std::string_view bytes(buf, got.ok() ? *got : 0);
      ok = !bytes.empty() && !to->writeAll(bytes);
      if (ok && watch) watch(from == &a, bytes);
    }
    if (!ok) break;
  }
  a.close();
  b.close();
}

namespace {

// The 101 agreed on permessage-deflate: one of the listed extensions is it, parameters aside.
bool agreesOnDeflate(const http::Headers& headers) {
  for (std::string_view extension : headers.tokens("Sec-WebSocket-Extensions")) {
    extension = extension.substr(0, extension.find(';'));
    while (!extension.empty() && (extension.back() == ' ' || extension.back() == '\t')) extension.remove_suffix(1);
    if (equalsIgnoreCase(extension, "permessage-deflate")) return true;
  }
  return false;
}

}  // namespace

void relayWebSocket(http::Conn& client, http::Conn& upstream, const RawResponseHead& head, std::string_view clientBytes,
                    const storage::RecordPtr& record) {
  if (client.writeAll(head.bytes) || client.writeAll(head.afterHead) || upstream.writeAll(clientBytes)) {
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
  capture::WebSocketFrameReader fromClient(storage::MessageDirection::ClientToServer, deflate, keep);
  capture::WebSocketFrameReader fromServer(storage::MessageDirection::ServerToClient, deflate, keep);
  bool watching = true;
  // Watching is a copy on the side: whatever goes wrong in it ends the watching, not the relay.
  auto watch = [&](bool fromA, std::string_view bytes) {
    if (!watching) return;
    try {
      capture::WebSocketFrameReader& reader = fromA ? fromClient : fromServer;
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

}  // namespace harrowbay::engine
