#include "http/http2_connection.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "http/graceful_close.hpp"

namespace harrowbay::http {

namespace {

// Frames leave in sends of about this size: fewer system calls, little memory.
constexpr std::size_t kSendBatch = 64 * 1024;

Http2Connection& self(void* p) { return *static_cast<Http2Connection*>(p); }

std::string_view text(const std::uint8_t* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

Http2Connection::Http2Connection(std::unique_ptr<Conn> conn, Waker waker, Role role, const nghttp2_option* options,
                                 Hooks hooks, std::string alreadyRead)
    : conn_(std::move(conn)),
      role_(role),
      hooks_(std::move(hooks)),
      alreadyRead_(std::move(alreadyRead)),
      waker_(std::move(waker)) {
  nghttp2_session_callbacks* callbacks;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) throw std::bad_alloc();
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);
  int rv = role == Role::server ? nghttp2_session_server_new2(&session_, callbacks, this, options)
                                : nghttp2_session_client_new2(&session_, callbacks, this, options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) throw std::bad_alloc();
}

Http2Connection::~Http2Connection() { nghttp2_session_del(session_); }

nghttp2_data_provider Http2Connection::bodySource() {
  nghttp2_data_provider source{};
  source.read_callback = [](nghttp2_session* session, std::int32_t streamId, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* dataFlags, nghttp2_data_source*, void*) -> ssize_t {
    auto* events = static_cast<Http2StreamEvents*>(nghttp2_session_get_stream_user_data(session, streamId));
    if (!events) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    return events->readBody(buf, length, dataFlags);
  };
  return source;
}

void Http2Connection::post(std::function<void()> task) {
  {
    std::lock_guard lock(tasksMutex_);
    if (finished_) return;
    tasks_.push_back(std::move(task));
  }
  waker_.wake();
}

Http2StreamEvents* Http2Connection::events(std::int32_t streamId) {
  return static_cast<Http2StreamEvents*>(nghttp2_session_get_stream_user_data(session_, streamId));
}

int Http2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Connection& c = self(p);
  if (c.role_ != Role::server || frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) {
    return 0;
  }
  Http2StreamEvents* events = c.hooks_.streamOpened ? c.hooks_.streamOpened(frame->hd.stream_id) : nullptr;
  if (!events) {
    nghttp2_submit_rst_stream(c.session_, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
    return 0;
  }
  nghttp2_session_set_stream_user_data(c.session_, frame->hd.stream_id, events);
  return 0;
}

int Http2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                              std::size_t nameLen, const std::uint8_t* value, std::size_t valueLen, std::uint8_t,
                              void* p) {
  if (Http2StreamEvents* events = self(p).events(frame->hd.stream_id)) {
    events->onHeader(text(name, nameLen), text(value, valueLen));
  }
  return 0;
}

int Http2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* p) {
  Http2Connection& c = self(p);
  c.heardFromPeer_ = true;
  if (frame->hd.type == NGHTTP2_RST_STREAM && c.role_ == Role::server) c.countReset();
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Http2StreamEvents* events = c.events(frame->hd.stream_id);
  if (!events) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS) events->onHeadersEnd();
  if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) events->onPeerEnd();
  return 0;
}

int Http2Connection::onDataChunk(nghttp2_session*, std::uint8_t, std::int32_t streamId, const std::uint8_t* data,
                                 std::size_t len, void* p) {
  if (Http2StreamEvents* events = self(p).events(streamId)) events->onData(text(data, len));
  return 0;
}

int Http2Connection::onStreamClose(nghttp2_session*, std::int32_t streamId, std::uint32_t errorCode, void* p) {
  Http2Connection& c = self(p);
  if (Http2StreamEvents* events = c.events(streamId)) {
    nghttp2_session_set_stream_user_data(c.session_, streamId, nullptr);
    events->onClose(errorCode);
  }
  return 0;
}

void Http2Connection::countReset() {
  const auto now = std::chrono::steady_clock::now();
  const double elapsed = std::chrono::duration<double>(now - resetsCounted_).count();
  resetsCounted_ = now;
  resetTokens_ = std::min(kResetBurst, resetTokens_ + elapsed * kResetsPerSecond);
  if (resetTokens_ >= 1) {
    resetTokens_ -= 1;
    return;
  }
  nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

bool Http2Connection::runTasks() {
  std::vector<std::function<void()>> batch;
  {
    std::lock_guard lock(tasksMutex_);
    batch.swap(tasks_);
  }
  for (auto& task : batch) task();
  return !batch.empty();
}

Error Http2Connection::take(std::string_view input) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
  if (hooks_.inputDone) hooks_.inputDone();
  if (rv >= 0) return {};
  Error err(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv)));
  // Faults the session reports rather than answering them itself (a bad preface, a flood).
  const bool flood = rv == NGHTTP2_ERR_FLOODED || rv == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS;
  terminate(flood ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
  return err;
}

Error Http2Connection::flush() {
  while (true) {
    out_.clear();
    while (out_.size() < kSendBatch) {
      const std::uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
      if (n == 0) break;
      out_.append(text(data, static_cast<std::size_t>(n)));
    }
    if (out_.empty()) return {};
    if (Error err = conn_->writeAll(out_)) return err;
  }
}

void Http2Connection::terminate(std::uint32_t code) {
  nghttp2_session_terminate_session(session_, code);
  flush();
}

Error Http2Connection::run() {
  Error err;
  std::array<char, 16 * 1024> buf;
  if (!alreadyRead_.empty()) err = take(alreadyRead_);
  bool going = !err;
  alreadyRead_.clear();
  const intptr_t handle = conn_->nativeHandle();
  parked_ = false;
  while (going) {
    runTasks();
    err = flush();
    if (err) break;
    const bool wantRead = nghttp2_session_want_read(session_) != 0;
    if (!wantRead && nghttp2_session_want_write(session_) == 0) break;
    // Without a socket to wait on, input counts as always there (in-memory connections).
    bool readable = wantRead && (handle < 0 || conn_->hasBufferedInput());
    if (!readable) {
      auto limit = hooks_.silenceLimit ? hooks_.silenceLimit() : std::chrono::milliseconds(-1);
      const bool mayPark = wantRead && handle >= 0 && hooks_.mayPark && hooks_.mayPark() &&
                           (limit.count() < 0 || limit > kQuietBeforeParking);
      WaitResult waited = waker_.wait(wantRead ? handle : -1, mayPark ? kQuietBeforeParking : limit, readable);
      if (waited == WaitResult::timedOut && mayPark) {
        parked_ = true;
        return {};
      }
      if (waited == WaitResult::timedOut) {
        err = Error("http2: client silent too long");
        terminate(NGHTTP2_NO_ERROR);
        break;
      }
      if (waited == WaitResult::failed) {
        err = Error("http2: wait failed");
        break;
      }
      if (!readable) continue;
    }
    Result<std::size_t> got = conn_->read(buf.data(), buf.size());
    if (!got.ok() || *got == 0) {
      err = got.error();
      peerEnded_ = true;
      break;
    }
    err = take(std::string_view(buf.data(), *got));
    going = !err;
  }
  std::lock_guard lock(tasksMutex_);
  finished_ = true;
  tasks_.clear();
  return err;
}

void Http2Connection::close() {
  if (peerEnded_) {
    conn_->close();
  } else {
    closeGracefully(*conn_);
  }
}

}  // namespace harrowbay::http
