#pragma once
// A small HTTP server on 127.0.0.1 standing in for the sites that replay and raw refetch
// reach: status codes, redirect chains, a header echo, gzip answers, answers without end and a
// few odd ones.
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>

#include "http/http.hpp"

namespace harrowbay::web::testing {

inline std::string gzipBytes(std::string_view text) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, text.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

inline std::string readBody(http::Request& req) {
  std::string out;
  char buf[4096];
  while (true) {
    Result<std::size_t> got = req.body->read(buf, sizeof buf);
    if (!got.ok() || *got == 0) return out;
    out.append(buf, *got);
  }
}

// Writes up to `chunks` pieces of 64 KiB of "a", gzip-coded when asked, until the client stops
// reading. Returns how many pieces went out.
inline int writeMany(http::ResponseWriter& w, int chunks, bool gzip) {
  const std::string piece(64 * 1024, 'a');
  z_stream z{};
  if (gzip) deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
  std::string out(piece.size(), '\0');
  bool open = true;
  int sent = 0;
  for (; sent < chunks && open; ++sent) {
    if (!gzip) {
      open = w.write(piece);
      continue;
    }
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    z.avail_in = static_cast<uInt>(piece.size());
    while (z.avail_in > 0 && open) {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, Z_NO_FLUSH);
      std::size_t made = out.size() - z.avail_out;
      if (made > 0) open = w.write(std::string_view(out.data(), made));
    }
  }
  if (gzip) deflateEnd(&z);
  return sent;
}

class LocalUpstream {
 public:
  LocalUpstream() {
    Result<std::unique_ptr<http::Listener>> listening = http::listenTcp("127.0.0.1:0");
    if (!listening.ok()) throw std::runtime_error("listen: " + listening.error().text());
    listener_ = *std::move(listening);
    thread_ = std::thread(
        [this] { http::serve(*listener_, [](http::ResponseWriter& w, http::Request& req) { answer(w, req); }); });
  }
  ~LocalUpstream() {
    listener_->close();
    thread_.join();
  }
  // Pieces of the last "/many" answer that went out before the client stopped reading.
  static inline std::atomic<int> manySent{0};

  int port() const { return listener_->port(); }
  std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
    return "http://" + std::string(host) + ":" + std::to_string(port()) + std::string(path);
  }

 private:
  static void answer(http::ResponseWriter& w, http::Request& req) {
    const std::string& path = req.url.path;
    if (path == "/status/404") {
      w.writeHeader(404);
      w.write("missing");
    } else if (path.starts_with("/redirect/")) {
      int left = std::stoi(path.substr(10));
      if (left == 0) {
        w.write("arrived");
        return;
      }
      w.header().set("Location", "/redirect/" + std::to_string(left - 1));
      w.writeHeader(302);
    } else if (path == "/to") {
      w.header().set("Location", req.url.rawQuery);
      w.writeHeader(302);
    } else if (path.starts_with("/bytes/")) {
      w.write(std::string(std::stoul(path.substr(7)), 'a'));
    } else if (path == "/many" || path == "/many-gzip") {
      // 64 MiB, or 256 MiB decoded: far more than a client that keeps a bounded part reads.
      bool gzip = path == "/many-gzip" && req.headers.get("Accept-Encoding") == "gzip";
      if (gzip) w.header().set("Content-Encoding", "gzip");
      w.header().set("Content-Type", "text/plain");
      manySent = writeMany(w, gzip ? 4096 : 1024, gzip);
    } else if (path == "/301" || path == "/303" || path == "/307") {
      w.header().set("Location", "/echo");
      w.writeHeader(std::stoi(path.substr(1)));
    } else if (path == "/gzip") {
      if (req.headers.get("Accept-Encoding") == "gzip") {
        w.header().set("Content-Encoding", "gzip");
        w.write(gzipBytes("hello gzip"));
      } else {
        w.write("plain");
      }
    } else if (path.starts_with("/empty-gzip/")) {
      w.header().set("Content-Encoding", "gzip");
      w.writeHeader(std::stoi(path.substr(12)));
    } else if (path == "/dots/../as-sent") {
      w.write("path as sent");
    } else if (path == "/image") {
      w.header().set("Content-Type", "image/png");
      w.header().set("Content-Disposition", "inline; filename=x.png");
      w.header().set("ETag", "\"v1\"");
      w.header().set("Last-Modified", "Mon, 02 Jan 2006 15:04:05 GMT");
      // What the site may say of itself, but must not say for the console's origin.
      w.header().add("Set-Cookie", "a=1");
      w.header().add("Set-Cookie", "b=2");
      w.header().set("Access-Control-Allow-Origin", "*");
      w.header().set("Refresh", "0; url=http://evil.example/");
      w.header().set("Content-Security-Policy", "default-src *");
      w.write("fresh image bytes");
    } else {
      // The echo: method, every header as received, an empty line, the body.
      std::string out = req.method + "\n";
      for (auto& [name, value] : req.headers.fields()) out += name + ": " + value + "\n";
      out += "\n" + readBody(req);
      w.header().set("Content-Type", "text/plain");
      w.write(out);
    }
  }

  std::unique_ptr<http::Listener> listener_;
  std::thread thread_;
};

}  // namespace harrowbay::web::testing
