#pragma once
// A server on 127.0.0.1 that answers each request as its script says and keeps what it received,
// so a client's bytes on the wire and its use of connections can be checked.
#include <openssl/ssl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/http.hpp"
#include "http/socket_native.hpp"
#include "tls/tls_conn.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::engine::testing {

struct ScriptedReply {
  std::string bytes;
  bool close = false;           // end the connection after the reply
  SSL_CTX* tlsAfter = nullptr;  // then speak TLS as a server on it (a proxy's tunnel)
};

// The reply to the `exchange`th request (from 0) on the `connection`th connection (from 0).
using Script = std::function<ScriptedReply(const std::string& request, int connection, int exchange)>;

class ScriptedUpstream {
 public:
  explicit ScriptedUpstream(Script script) : script_(std::move(script)) {
    listener_ = http::listenOrFail();
    acceptor_ = std::thread([this] {
      for (int n = 0;; ++n) {
        auto conn = http::acceptNext(*listener_);
        if (!conn) return;
        std::lock_guard lock(mu_);
        ++connections_;
        open_.push_back(conn->nativeHandle());
        workers_.emplace_back([this, n, c = std::move(conn)]() mutable { serve(std::move(c), n); });
      }
    });
  }

  ~ScriptedUpstream() {
    listener_->close();
    acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard lock(mu_);
      for (intptr_t h : open_) http::shutdownBoth(h);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
  }

  int port() const { return listener_->port(); }
  int connections() const {
    std::lock_guard lock(mu_);
    return connections_;
  }
  int resumedSessions() const { return resumed_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  // One request, head and body as they came; "" when the connection ended first.
  static std::string readRequest(http::Conn& conn, std::string& buffered) {
    char buf[4096];
    auto fill = [&] {
      Result<std::size_t> got = conn.read(buf, sizeof buf);
      if (!got.ok() || *got == 0) return false;
      buffered.append(buf, *got);
      return true;
    };
    std::size_t headEnd;
    while ((headEnd = buffered.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return {};
    }
    std::size_t end = headEnd + 4;
    const std::string head = buffered.substr(0, end);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while ((end = buffered.find("\r\n0\r\n\r\n", headEnd)) == std::string::npos) {
        if (!fill()) return {};
      }
      end += 7;
    } else if (std::size_t at = head.find("Content-Length: "); at != std::string::npos) {
      end += std::stoul(head.substr(at + 16));
      while (buffered.size() < end) {
        if (!fill()) return {};
      }
    }
    std::string request = buffered.substr(0, end);
    buffered.erase(0, end);
    return request;
  }

  void serve(std::unique_ptr<http::Conn> conn, int connection) {
    const intptr_t handle = conn->nativeHandle();
    serveExchanges(conn, connection);
    std::lock_guard lock(mu_);
    std::erase(open_, handle);  // before the socket closes and its number may be reused
  }

  void serveExchanges(std::unique_ptr<http::Conn>& conn, int connection) {
    std::string buffered;
    for (int exchange = 0;; ++exchange) {
      std::string request = readRequest(*conn, buffered);
      if (request.empty()) return;
      {
        std::lock_guard lock(mu_);
        requests_.push_back(request);
      }
      ScriptedReply reply = script_(request, connection, exchange);
      if (conn->writeAll(reply.bytes) || reply.close) {
        conn->closeWrite();
        return;
      }
      if (reply.tlsAfter) {
        auto tls = tls::TlsConn::accept(std::move(conn), std::move(buffered), reply.tlsAfter);
        buffered.clear();
        if (!tls.ok()) return;
        if (SSL_session_reused((*tls)->ssl())) ++resumed_;
        conn = *std::move(tls);
      }
    }
  }

  Script script_;
  std::unique_ptr<http::Listener> listener_;
  std::thread acceptor_;
  mutable std::mutex mu_;
  int connections_ = 0;
  std::atomic<int> resumed_{0};
  std::vector<intptr_t> open_;  // sockets of connections still served
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
};

}  // namespace harrowbay::engine::testing
