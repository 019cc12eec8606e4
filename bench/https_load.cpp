// A lean HTTPS load client for the proxy comparisons: fast enough that the proxy, not the
// client, is what is measured. Talks to a target directly or through a proxy's CONNECT.
//
//   bench_https_load keepalive --target 127.0.0.1:8443 [--proxy 127.0.0.1:8080] --cafile ca.pem
//                    --path /1k --conns 8 --seconds 10
//   bench_https_load fresh --targets 127.0.0.2:8443,127.0.0.3:8443 [--proxy ...] --cafile ca.pem --path /1k
//                    [--interval-ms 250]
//   bench_https_load burst --targets ... [--proxy ...] --cafile ca.pem --path /1k   (all targets at once)
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode, proxy, cafile, path = "/", target;
  std::vector<std::string> targets;
  int conns = 8;
  double seconds = 10;
  int intervalMs = 0;  // fresh mode: pause between tunnels, as a browser meeting new hosts would
};

std::pair<std::string, std::string> splitHostPort(const std::string& s) {
  auto colon = s.rfind(':');
  return {s.substr(0, colon), s.substr(colon + 1)};
}

int dial(const std::string& hostPort) {
  auto [host, port] = splitHostPort(hostPort);
  addrinfo hints{}, *res = nullptr;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return -1;
  int fd = socket(res->ai_family, SOCK_STREAM, 0);
  if (connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Connects to target, through the proxy's CONNECT when one is given, and starts TLS.
SSL* openTls(SSL_CTX* ctx, const Options& o, const std::string& target) {
  int fd = dial(o.proxy.empty() ? target : o.proxy);
  if (fd < 0) return nullptr;
  if (!o.proxy.empty()) {
    std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
    if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return close(fd), nullptr;
    std::string reply;
    char c;
    while (reply.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) reply.push_back(c);
    if (reply.find(" 200 ") == std::string::npos) return close(fd), nullptr;
  }
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::string host = splitHostPort(target).first;
  if (inet_addr(host.c_str()) == INADDR_NONE) SSL_set_tlsext_host_name(ssl, host.c_str());
  if (SSL_connect(ssl) != 1) {
    ERR_print_errors_fp(stderr);
    SSL_free(ssl);
    close(fd);
    return nullptr;
  }
  return ssl;
}

void closeTls(SSL* ssl) {
  int fd = SSL_get_fd(ssl);
  SSL_free(ssl);
  close(fd);
}

// One GET and its whole answer (Content-Length or chunked). false when the stream failed.
bool get(SSL* ssl, const std::string& host, const std::string& path, std::string& buf, bool closeAfter) {
  std::string req =
      "GET " + path + " HTTP/1.1\r\nHost: " + host + (closeAfter ? "\r\nConnection: close" : "") + "\r\n\r\n";
  if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) <= 0) return false;
  char tmp[65536];
  auto fill = [&]() {
    int n = SSL_read(ssl, tmp, sizeof tmp);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return false;
  std::string head = buf.substr(0, end);
  buf.erase(0, end + 4);
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (auto p = head.find("content-length:"); p != std::string::npos) {
    size_t len = std::strtoul(head.c_str() + p + 15, nullptr, 10);
    while (buf.size() < len)
      if (!fill()) return false;
    buf.erase(0, len);
    return true;
  }
  if (head.find("transfer-encoding: chunked") != std::string::npos) {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos)
        if (!fill()) return false;
      size_t size = std::strtoul(buf.c_str(), nullptr, 16);
      while (buf.size() < eol + 2 + size + 2)
        if (!fill()) return false;
      buf.erase(0, eol + 2 + size + 2);
      if (size == 0) return true;
    }
  }
  return true;  // no body
}

int keepalive(SSL_CTX* ctx, const Options& o) {
  // Tunnels are set up first: their certificates are a cost of their own, measured by "fresh".
  std::vector<SSL*> sessions;
  for (int i = 0; i < o.conns; ++i) {
    if (SSL* ssl = openTls(ctx, o, o.target)) sessions.push_back(ssl);
  }
  std::atomic<long> done{0}, failed{static_cast<long>(o.conns - sessions.size())};
  auto until = Clock::now() + std::chrono::duration<double>(o.seconds);
  std::vector<std::thread> threads;
  for (SSL* ssl : sessions) {
    threads.emplace_back([&, ssl] {
      std::string host = splitHostPort(o.target).first, buf;
      while (Clock::now() < until) {
        if (!get(ssl, host, o.path, buf, false)) {
          ++failed;
          break;
        }
        ++done;
      }
      closeTls(ssl);
    });
  }
  for (auto& t : threads) t.join();
  std::printf("{\"requests\": %ld, \"failed\": %ld, \"rps\": %.1f}\n", done.load(), failed.load(),
              static_cast<double>(done.load()) / o.seconds);
  return sessions.empty() ? 1 : 0;
}

using Ms = std::chrono::duration<double, std::milli>;

// A new tunnel (or connection) to `target`, one GET, closed: its time in ms, or -1 on failure.
double oneFreshTunnel(SSL_CTX* ctx, const Options& o, const std::string& target) {
  auto start = Clock::now();
  SSL* ssl = openTls(ctx, o, target);
  std::string buf;
  const bool ok = ssl && get(ssl, splitHostPort(target).first, o.path, buf, true);
  const double ms = Ms(Clock::now() - start).count();
  if (ssl) closeTls(ssl);
  return ok ? ms : -1;
}

// Prints the count, failures, median and p90 of `ms` (-1 marks a failure), `extra` fields and
// every time, so that runs can be pooled.
int report(std::vector<double> ms, const std::string& extra) {
  const auto failed = std::count(ms.begin(), ms.end(), -1.0);
  ms.erase(std::remove(ms.begin(), ms.end(), -1.0), ms.end());
  std::sort(ms.begin(), ms.end());
  double median = ms.empty() ? 0 : ms[ms.size() / 2];
  double p90 = ms.empty() ? 0 : ms[ms.size() * 9 / 10];
  std::string each;
  for (double m : ms) each += (each.empty() ? "" : ", ") + std::to_string(m);
  std::printf("{\"tunnels\": %zu, \"failed\": %ld, \"median_ms\": %.2f, \"p90_ms\": %.2f%s, \"ms\": [%s]}\n", ms.size(),
              static_cast<long>(failed), median, p90, extra.c_str(), each.c_str());
  return ms.empty() ? 1 : 0;
}

int fresh(SSL_CTX* ctx, const Options& o) {
  std::vector<double> ms;
  for (const auto& target : o.targets) {
    if (o.intervalMs > 0 && &target != &o.targets.front())
      std::this_thread::sleep_for(std::chrono::milliseconds(o.intervalMs));
    ms.push_back(oneFreshTunnel(ctx, o, target));
  }
  return report(ms, "");
}

// Every target at once, as a page load meets its new hosts: the time until the last answer.
int burst(SSL_CTX* ctx, const Options& o) {
  std::vector<double> ms(o.targets.size(), -1);
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (std::size_t i = 0; i < o.targets.size(); ++i)
    threads.emplace_back([&, i] { ms[i] = oneFreshTunnel(ctx, o, o.targets[i]); });
  for (auto& t : threads) t.join();
  char all[64];
  std::snprintf(all, sizeof all, ", \"all_ms\": %.2f", Ms(Clock::now() - start).count());
  return report(ms, all);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s keepalive|fresh|burst [--target h:p] [--targets a,b] [--proxy h:p] --cafile f "
                 "[--path p] [--conns n] [--seconds s]\n",
                 argv[0]);
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--target")
      o.target = v;
    else if (k == "--proxy")
      o.proxy = v;
    else if (k == "--cafile")
      o.cafile = v;
    else if (k == "--path")
      o.path = v;
    else if (k == "--conns")
      o.conns = std::atoi(v.c_str());
    else if (k == "--seconds")
      o.seconds = std::atof(v.c_str());
    else if (k == "--interval-ms")
      o.intervalMs = std::atoi(v.c_str());
    else if (k == "--targets") {
      for (size_t p = 0; p <= v.size();) {
        size_t c = v.find(',', p);
        o.targets.push_back(v.substr(p, c == std::string::npos ? std::string::npos : c - p));
        if (c == std::string::npos) break;
        p = c + 1;
      }
    }
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_load_verify_locations(ctx, o.cafile.c_str(), nullptr);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  if (o.mode == "fresh") return fresh(ctx, o);
  if (o.mode == "burst") return burst(ctx, o);
  return keepalive(ctx, o);
}
