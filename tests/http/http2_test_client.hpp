#pragma once
// Test tools for an HTTP/2 server on a loopback port: a client session that collects each
// stream's answer, and raw frames for what no well-behaved client would send.
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <functional>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/http.hpp"
#include "http/socket_native.hpp"
#include "http/test_sockets.hpp"

namespace harrowbay::http {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Http2Answer {
  int status = 0;
  Fields headers;
  Fields trailers;
  std::string body;
  bool closed = false;
  std::uint32_t errorCode = 0;  // of the stream's close; a reset's code
};

class Http2TestClient {
 public:
  explicit Http2TestClient(int port) : Http2TestClient(dialOrFail(port)) {}
  // Over a connection already open (through a tunnel, say).
  explicit Http2TestClient(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, onFrame);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2TestClient() { nghttp2_session_del(session_); }

  nghttp2_session* session() { return session_; }
  Http2Answer& answer(std::int32_t id) { return answers_[id]; }
  bool goawayReceived() const { return goaway_; }

  // Sends a request; a body (with trailers, if any) follows when `body` is set, and the stream
  // stays open for more when `open` is true.
  std::int32_t request(const std::string& method, const std::string& path, const Fields& extra = {},
                       const std::string* body = nullptr, Fields trailers = {}, bool open = false) {
    Fields fields = {{":method", method}, {":scheme", "https"}, {":authority", "example.test"}, {":path", path}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva = nv(fields);
    if (!body && !open) return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    auto source = std::make_unique<Upload>(Upload{body ? *body : std::string(), 0, std::move(trailers), open});
    nghttp2_data_provider provider{};
    provider.source.ptr = source.get();
    provider.read_callback = readUpload;
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    uploads_[id] = std::move(source);
    return id;
  }

  // Sends what is queued, then receives (and answers) until `done` holds, the server closes, or
  // 10 s pass; returns `done()`.
  bool pump(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    char buf[16384];
    while (flush() && !done()) {
      if (std::chrono::steady_clock::now() > deadline) break;
      if (waitReadable(conn_->nativeHandle(), std::chrono::milliseconds(50)) != WaitResult::ready) continue;
      Result<std::size_t> n = conn_->read(buf, sizeof buf);
      if (!n.ok() || *n == 0) {
        serverClosed_ = true;
        break;
      }
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), *n);
    }
    flush();
    return done();
  }

  bool closed(std::int32_t id) { return answers_[id].closed; }
  bool serverClosed() const { return serverClosed_; }
  void close() { conn_.reset(); }

 private:
  struct Upload {
    std::string data;
    std::size_t sent = 0;
    Fields trailers;
    bool open = false;
  };

  static std::vector<nghttp2_nv> nv(Fields& fields) {
    std::vector<nghttp2_nv> out;
    for (auto& [n, v] : fields) {
      out.push_back({reinterpret_cast<std::uint8_t*>(n.data()), reinterpret_cast<std::uint8_t*>(v.data()), n.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return out;
  }

  static ssize_t readUpload(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* up = static_cast<Upload*>(source->ptr);
    std::size_t take = std::min(length, up->data.size() - up->sent);
    std::memcpy(buf, up->data.data() + up->sent, take);
    up->sent += take;
    if (up->sent < up->data.size()) return static_cast<ssize_t>(take);
    if (up->open) return take > 0 ? static_cast<ssize_t>(take) : ssize_t{NGHTTP2_ERR_DEFERRED};
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    if (!up->trailers.empty()) {
      *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
      std::vector<nghttp2_nv> nva = nv(up->trailers);
      nghttp2_submit_trailer(session, id, nva.data(), nva.size());
    }
    return static_cast<ssize_t>(take);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                      const std::uint8_t* value, std::size_t valueLen, std::uint8_t, void* p) {
    auto& self = *static_cast<Http2TestClient*>(p);
    Http2Answer& a = self.answers_[frame->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), nameLen), v(reinterpret_cast<const char*>(value), valueLen);
    if (n == ":status") {
      a.status = std::stoi(v);
    } else if (a.status != 0 && frame->headers.cat == NGHTTP2_HCAT_HEADERS) {
      a.trailers.emplace_back(n, v);
    } else {
      a.headers.emplace_back(n, v);
    }
    return 0;
  }
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                    void* p) {
    static_cast<Http2TestClient*>(p)->answers_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, std::int32_t id, std::uint32_t code, void* p) {
    Http2Answer& a = static_cast<Http2TestClient*>(p)->answers_[id];
    a.closed = true;
    a.errorCode = code;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* p) {
    if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Http2TestClient*>(p)->goaway_ = true;
    return 0;
  }

  bool flush() {
    if (!conn_) return false;
    while (true) {
      const std::uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) return n == 0;
      if (conn_->writeAll(std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)))) {
        return false;
      }
    }
  }

  std::unique_ptr<Conn> conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Http2Answer> answers_;
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
  bool goaway_ = false;
  bool serverClosed_ = false;
};

// Frames by hand.
namespace frames {

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  const std::size_t n = payload.size();
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(stream >> shift);
  out.append(payload);
  return out;
}

inline std::string u32(std::uint32_t v) {
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(v >> shift);
  return out;
}

// An HPACK integer with an n-bit prefix whose other bits are `high`.
inline std::string hpackInt(std::uint8_t high, int prefixBits, std::size_t value) {
  const std::size_t max = (1u << prefixBits) - 1;
  if (value < max) return std::string(1, static_cast<char>(high | value));
  std::string out(1, static_cast<char>(high | max));
  value -= max;
  while (value >= 128) {
    out += static_cast<char>(0x80 | (value & 0x7f));
    value >>= 7;
  }
  out += static_cast<char>(value);
  return out;
}

// A literal field with a new name; `indexed` adds it to the dynamic table.
inline std::string literal(std::string_view name, std::string_view value, bool indexed = false) {
  std::string out(1, indexed ? '\x40' : '\x00');
  out += hpackInt(0, 7, name.size());
  out.append(name);
  out += hpackInt(0, 7, value.size());
  out.append(value);
  return out;
}

// GET http://a/ from the static table.
inline std::string getBlock() { return std::string("\x82\x86\x84", 3) + literal(":authority", "a"); }

inline std::string clientStart() { return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(NGHTTP2_SETTINGS, 0, 0, ""); }

inline std::string headers(std::uint32_t stream, std::string_view block, bool endStream) {
  return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | (endStream ? NGHTTP2_FLAG_END_STREAM : 0), stream, block);
}

struct Seen {
  std::uint8_t type = 0;
  std::uint32_t stream = 0;
  std::uint32_t code = 0;
};

// Reads the server's frames until one of `type` arrives (or the connection ends): what it saw.
inline std::optional<Seen> awaitFrame(Conn& conn, std::uint8_t type) {
  std::string in;
  char buf[16384];
  conn.setReadTimeout(std::chrono::seconds(10));
  while (true) {
    while (in.size() >= 9) {
      auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(in[i])); };
      std::size_t len = b(0) << 16 | b(1) << 8 | b(2);
      if (in.size() < 9 + len) break;
      Seen seen{static_cast<std::uint8_t>(b(3)), (b(5) << 24 | b(6) << 16 | b(7) << 8 | b(8)) & 0x7fffffff, 0};
      std::size_t codeAt = seen.type == NGHTTP2_GOAWAY ? 13 : 9;
      if (len >= codeAt - 5) seen.code = b(codeAt) << 24 | b(codeAt + 1) << 16 | b(codeAt + 2) << 8 | b(codeAt + 3);
      in.erase(0, 9 + len);
      if (seen.type == type) return seen;
    }
    Result<std::size_t> n = conn.read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return std::nullopt;
    in.append(buf, *n);
  }
}

}  // namespace frames

}  // namespace harrowbay::http
