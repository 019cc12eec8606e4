#pragma once
// One HTTP/2 session over a blocking Conn, client or server side. The thread that calls run()
// is the only one that touches the session; other threads hand it work with post(), which wakes
// it, so it waits for input and for work at once.
#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.hpp"
#include "http/socket_native.hpp"

namespace harrowbay::http {

// What one stream's owner hears from the session, always on the connection thread.
class Http2StreamEvents {
 public:
  virtual ~Http2StreamEvents() = default;
  // One field of a header block: the head, or the trailers that follow the body.
  virtual void onHeader(std::string_view name, std::string_view value) = 0;
  virtual void onHeadersEnd() = 0;
  virtual void onData(std::string_view data) = 0;
  // The peer has sent all it will on this stream.
  virtual void onPeerEnd() = 0;
  // The stream is over: errorCode 0 when both sides ended it, else its reset's code. The
  // session forgets these events afterwards.
  virtual void onClose(std::uint32_t errorCode) = 0;
  // Body bytes to send, for streams submitted with bodySource(): as nghttp2's data source
  // callback, NGHTTP2_ERR_DEFERRED when none are ready (resume with nghttp2_session_resume_data).
  virtual ssize_t readBody(std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags) = 0;
};

class Http2Connection {
 public:
  enum class Role { client, server };

  // A server ends a connection whose client resets streams faster than this (a burst, then a
  // rate per second) with GOAWAY ENHANCE_YOUR_CALM; nghttp2's own limit must lie above it.
  static constexpr double kResetBurst = 1000;
  static constexpr double kResetsPerSecond = 33;

  struct Hooks {
    // Server: a client opens stream `id`; the events for it, or nullptr to refuse it.
    std::function<Http2StreamEvents*(std::int32_t id)> streamOpened;
    // After each batch of input has gone through the session.
    std::function<void()> inputDone;
    // How long the peer may stay silent now; negative for no limit. Silence past it ends the
    // connection with GOAWAY.
    std::function<std::chrono::milliseconds()> silenceLimit;
    // Server: whether run() may return now, with nothing under way, for the connection to wait
    // elsewhere; asked once the peer has been quiet for kQuietBeforeParking. Calling run()
    // again goes on.
    std::function<bool()> mayPark;
  };

  // `options` may be null; `alreadyRead` is input taken off `conn` before.
  Http2Connection(std::unique_ptr<Conn> conn, Waker waker, Role role, const nghttp2_option* options, Hooks hooks,
                  std::string alreadyRead = {});
  ~Http2Connection();
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  // Connection thread only (or before run()).
  nghttp2_session* session() { return session_; }
  // A data provider reading a stream's body through its events' readBody.
  static nghttp2_data_provider bodySource();
  bool heardFromPeer() const { return heardFromPeer_; }
  const Conn& conn() const { return *conn_; }
  Conn& conn() { return *conn_; }

  // Any thread: runs `task` on the connection thread soon. Dropped once run() has returned.
  void post(std::function<void()> task);

  // Serves the session until neither side wants more, the peer leaves or the connection fails,
  // or until it parks (Hooks::mayPark). Returns why it ended (empty when both sides finished
  // cleanly, or it parked).
  Error run();
  bool parked() const { return parked_; }
  // After run(): closes the connection, giving the peer a moment to read our last frames when
  // it was us who ended it.
  void close();
  // Ends the session with GOAWAY `code` and sends what is left.
  void terminate(std::uint32_t code);

 private:
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t nameLen,
                      const std::uint8_t* value, std::size_t valueLen, std::uint8_t flags, void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunk(nghttp2_session*, std::uint8_t flags, std::int32_t streamId, const std::uint8_t* data,
                         std::size_t len, void* self);
  static int onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* self);

  Http2StreamEvents* events(std::int32_t streamId);
  bool runTasks();
  Error take(std::string_view input);
  Error flush();
  void countReset();

  std::unique_ptr<Conn> conn_;
  Role role_;
  Hooks hooks_;
  std::string alreadyRead_;
  nghttp2_session* session_ = nullptr;
  Waker waker_;
  std::mutex tasksMutex_;
  std::vector<std::function<void()>> tasks_;
  bool finished_ = false;  // under tasksMutex_
  bool heardFromPeer_ = false;
  bool peerEnded_ = false;
  bool parked_ = false;
  double resetTokens_ = kResetBurst;
  std::chrono::steady_clock::time_point resetsCounted_ = std::chrono::steady_clock::now();
  std::string out_;
};

}  // namespace harrowbay::http
