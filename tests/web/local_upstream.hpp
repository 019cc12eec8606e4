#pragma once
// A small HTTP server on 127.0.0.1 standing in for the sites that replay and raw refetch
// reach: status codes, redirect chains, a header echo, gzip answers and a few odd ones.
#include <zlib.h>

#include <string>
#include <thread>

#include "net/http.hpp"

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

inline std::string readBody(net::Request& req) {
  std::string out;
  char buf[4096];
  Error err;
  while (true) {
    auto n = req.body->read(buf, sizeof buf, err);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

class LocalUpstream {
 public:
  LocalUpstream() {
    Error err;
    listener_ = net::listenTcp("127.0.0.1:0", err);
    if (!listener_) throw std::runtime_error("listen: " + err.text());
    thread_ = std::thread([this] { net::serve(*listener_, [](net::ResponseWriter& w, net::Request& req) { answer(w, req); }); });
  }
  ~LocalUpstream() {
    listener_->close();
    thread_.join();
  }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(listener_->port()) + std::string(path);
  }

 private:
  static void answer(net::ResponseWriter& w, net::Request& req) {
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
      w.header().add("Set-Cookie", "a=1");
      w.header().add("Set-Cookie", "b=2");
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

  std::unique_ptr<net::Listener> listener_;
  std::thread thread_;
};

}  // namespace harrowbay::web::testing
