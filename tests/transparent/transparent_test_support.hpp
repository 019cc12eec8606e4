#pragma once
// The world a diverted connection meets, all in this process on loopback: a local CA, an HTTPS
// server standing for the real one, the forward proxy with a recorder, and the log captured.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls/cert_test_support.hpp"
#include "http/http.hpp"
#include "tls/ca.hpp"
#include "engine/forward_proxy.hpp"
#include "tls/host_cert.hpp"
#include "tls/tls_conn.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::transparent::testing {

using tls::testing::TempDir;

// Standard error goes to a file from the first use on, so tests can read the log lines.
class LogCapture {
 public:
  static LogCapture& instance() {
    static LogCapture capture;
    return capture;
  }
  std::string text() const { return tls::testing::readFile(path_); }

 private:
  LogCapture() : path_(dir_ / "stderr.txt") {
    std::fflush(stderr);
    FILE* f = std::fopen(path_.c_str(), "wb");
    dup2(fileno(f), STDERR_FILENO);
    std::fclose(f);
  }
  TempDir dir_;
  std::string path_;
};

// The log lines written since it was made.
class LogWatch {
 public:
  LogWatch() : start_(LogCapture::instance().text().size()) {}
  std::string text() const { return LogCapture::instance().text().substr(start_); }
  std::size_t count(std::string_view needle) const {
    std::string t = text();
    std::size_t n = 0;
    for (std::size_t at = t.find(needle); at != std::string::npos; at = t.find(needle, at + needle.size())) ++n;
    return n;
  }
  // Waits (a while at most) until `needle` has been logged `times` times.
  bool waitFor(std::string_view needle, std::size_t times = 1) const {
    for (int i = 0; i < 300; ++i) {
      if (count(needle) >= times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

 private:
  std::size_t start_;
};

// Serves `handler` on 127.0.0.1, over TLS with a certificate of `ca` for "localhost" when `ca`
// is given. Runs until the process ends.
inline int serveInBackground(http::Handler handler, const tls::CA* ca = nullptr) {
  std::shared_ptr<http::Listener> listener = http::listenOrFail();
  if (!listener) return 0;
  if (!ca) {
    std::thread([listener, handler] { http::serve(*listener, handler); }).detach();
    return listener->port();
  }
  const tls::TLSCertificate cert =
      tls::testing::expectValue(tls::GenerateCert(ca->caCert.get(), ca->caTLS.key.get(), "localhost"));
  std::shared_ptr<SSL_CTX> ctx = tls::testing::expectValue(tls::newServerContext(cert));
  std::thread([listener, ctx, handler] {
    for (;;) {
      std::unique_ptr<http::Conn> conn = http::acceptNext(*listener);
      if (!conn) continue;
      std::thread([conn = std::move(conn), ctx, handler]() mutable {
        auto tls = tls::TlsConn::accept(std::move(conn), {}, ctx.get());
        if (!tls.ok()) return;
        http::ServerStream server(*std::move(tls));
        http::serveStream(server, handler);
      }).detach();
    }
  }).detach();
  return listener->port();
}

// One captured exchange as the forward proxy's recorder saw it.
struct Captured {
  std::string method, url;
  int status = 0;
};

// The forward proxy of the process, with every finished exchange kept.
class ForwardProxy {
 public:
  explicit ForwardProxy(const tls::CA& ca) {
    auto recorder = std::make_shared<engine::Recorder>();
    recorder->OnResponse = [this](const storage::RecordPtr& r) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({r->Method, r->URL, static_cast<int>(r->response()->StatusCode)});
      }
      changed_.notify_all();
    };
    proxy_ = *engine::Proxy::New(ca, recorder);
    port_ = serveInBackground(proxy_->Handler());
  }
  int port() const { return port_; }
  // Records are published after the client has its answer: waits up to 10 s for `done` to hold.
  std::vector<Captured> seenOnce(const std::function<bool(const std::vector<Captured>&)>& done) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return done(seen_); });
    return seen_;
  }

 private:
  std::shared_ptr<engine::Proxy> proxy_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Captured> seen_;
};

}  // namespace harrowbay::transparent::testing
