#pragma once
// The forward proxy: absolute-URI requests are forwarded, every CONNECT tunnel is
// intercepted (TLS with a certificate made for the tunnel's host, or plain HTTP), and every
// exchange is captured into a record that reaches the recorder.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.hpp"
#include "http/http.hpp"
#include "engine/origin_set.hpp"
#include "tls/ca.hpp"
#include "http/own_addresses.hpp"
#include "tls/tls_certificate.hpp"
#include "http/upstream_client.hpp"
#include "storage/request_record.hpp"

namespace harrowbay::engine {

// The capture sink; either callback may be empty.
struct Recorder {
  std::function<void(const storage::RecordPtr&)> OnRequest;
  std::function<void(const storage::RecordPtr&)> OnResponse;
};

// Makes the certificate a tunnel to `host` (name or address, no port) is intercepted with.
using TunnelCertificateMaker = std::function<Result<tls::TLSCertificate>(const std::string& host)>;

struct ProxyOptions {
  // TLS tunnels choose HTTP/2 for every client offering it, not only for those that cannot
  // speak HTTP/1.1.
  bool preferHttp2 = false;
  // Where exchanges in HTTP/2 go. Null: the Proxy's upstream when one is given, else an
  // Http2UpstreamClient.
  std::shared_ptr<http::UpstreamClient> http2Upstream;
};

class Proxy : public std::enable_shared_from_this<Proxy> {
 public:
  // The error is always empty; callers still test it. Without `upstream`, exchanges in HTTP/1.1
  // go through a PooledUpstreamClient.
  static Result<std::shared_ptr<Proxy>> New(const tls::CA& ca, std::shared_ptr<Recorder> recorder,
                                            std::shared_ptr<http::UpstreamClient> upstream = nullptr,
                                            ProxyOptions options = {});
  Proxy(TunnelCertificateMaker makeCertificate, std::shared_ptr<Recorder> recorder,
        std::shared_ptr<http::UpstreamClient> upstream = nullptr, ProxyOptions options = {});

  // The engine as a request handler: CONNECT requests and requests whose URL has a scheme.
  http::Handler Handler();

  // A port this process listens on: requests forwarded there would come back to us.
  void addOwnPort(int port) { own_.addPort(port); }
  const http::OwnAddresses& ownAddresses() const { return own_; }

 private:
  struct Forwarded;
  struct Tunnel;
  enum class TunnelStep { next, unanswered, brokenOff };  // after `next` the tunnel goes on
  void serve(http::ResponseWriter& w, http::Request& req);
  void servePlain(http::ResponseWriter& w, http::Request& req);
  void serveTunnel(http::ResponseWriter& w, http::Request& req);
  // `w` is the CONNECT's, whose connection the tunnel took over.
  void runTunnel(http::ResponseWriter& w, std::unique_ptr<http::Conn> client, std::string alreadyRead,
                 const std::string& target, const storage::RecordPtr& tunnelRecord, std::uint64_t connectSession);
  // Hands the tunnel's stream back to the server through `connectWriter`, or serves it here.
  void serveTunnelHttp1(http::ResponseWriter& connectWriter, std::unique_ptr<http::Conn> stream,
                        std::string alreadyRead, const Tunnel& tunnel);
  void serveTunnelHttp2(http::ResponseWriter& connectWriter, std::unique_ptr<http::Conn> stream,
                        std::string alreadyRead, const Tunnel& tunnel);
  // One request of a tunnel, read over HTTP/1.1 or as an HTTP/2 stream: its absolute URL, its
  // record, forwarding, the refusals and the warnings.
  TunnelStep serveTunnelRequest(http::ResponseWriter& w, http::Request& req, const Tunnel& tunnel, bool http2Stream,
                                std::uint64_t session);
  storage::RecordPtr requestHook(http::Request& req, const storage::RecordPtr& tunnelRecord);
  Forwarded forward(http::Request& req, const storage::RecordPtr& record, http::ResponseWriter& w);
  Forwarded forwardPlain(http::Request& req, const storage::RecordPtr& record, http::ResponseWriter& w,
                         const http::LoopCheck& refuse, const std::function<void()>& announce);
  Forwarded forwardWebSocket(http::Request& req, const storage::RecordPtr& record, http::ResponseWriter& w,
                             const http::LoopCheck& refuse, const std::function<void()>& announce);
  void announceRequest(const storage::RecordPtr& record);
  void announceResponse(const storage::RecordPtr& record);
  std::uint64_t nextSession() { return ++sessions_; }

  TunnelCertificateMaker makeCertificate_;
  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<http::UpstreamClient> upstream_;
  std::shared_ptr<http::UpstreamClient> http2Upstream_;
  http::OwnAddresses own_;
  OriginSet http2OnlyOrigins_;    // answered HTTP/1.1 as only an HTTP/2 server does
  const bool preferHttp2_;        // read by the tunnel context's protocol choice
  tls::SslCtxPtr tunnelContext_;  // shared settings; each tunnel presents its own certificate
  std::atomic<std::uint64_t> sessions_{0};
};

// The engine's warning line: "[%03d] WARN: " with the session number modulo 65536.
void proxyWarn(std::uint64_t session, std::string_view message);

}  // namespace harrowbay::engine
