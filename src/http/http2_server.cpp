#include "http/http2_server.hpp"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "base/logger.hpp"
#include "http/http2_connection.hpp"
#include "http/http2_fields.hpp"
#include "http/worker_pool.hpp"

namespace harrowbay::http {

namespace {

// Each stream may have this much of its request body waiting for its handler...
constexpr std::int32_t kStreamWindow = 256 * 1024;
// ... while the connection as a whole keeps flowing: its window is handed back at once.
constexpr std::int32_t kConnectionWindow = 1024 * 1024;
// A handler's writes wait while this much of its answer has not gone to the session yet.
constexpr std::size_t kOutboundBound = 256 * 1024;
// Handlers that go on after their stream closed still count; past this many, new streams are
// refused, so a client opening and resetting streams cannot pile up threads.
constexpr std::size_t kHandlersPerAllowedStream = 2;

bool bodiless(bool headRequest, int status) { return headRequest || status == 204 || status == 304; }

class Http2Server;

// One request and its answer, shared by the connection thread and the stream's handler thread.
struct Stream final : Http2StreamEvents {
  Stream(Http2Server& owner, std::int32_t streamId) : server(owner), id(streamId) {}

  void onHeader(std::string_view name, std::string_view value) override;
  void onHeadersEnd() override;
  void onData(std::string_view data) override;
  void onPeerEnd() override;
  void onClose(std::uint32_t errorCode) override;
  ssize_t readBody(std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags) override;

  Http2Server& server;
  const std::int32_t id;

  // Connection thread only, while the head arrives.
  Request req;
  std::string scheme, authority, cookies;
  std::size_t headerBytes = 0;
  bool headDone = false;
  bool refused = false;
  bool headRequest = false;  // kept apart from req, which the handler owns once it runs

  // Under Http2Server::mutex.
  std::condition_variable changed;
  std::string in;
  bool inEnded = false;
  bool gone = false;  // reset, or the connection ended
  bool closed = false;
  std::string out;
  std::size_t outTaken = 0;
  bool outEnded = false;
  bool deferred = false;
  // The handler returned: the rest of the request body is read and dropped, so that a client
  // still sending it gets to the end and sees the answer.
  bool drain = false;
  int status = 0;
  Headers responseHeaders;
  Headers trailers;
};

class Http2Server {
 public:
  Http2Server(std::unique_ptr<Conn> conn, Waker waker, std::string alreadyRead, const Handler& handler,
              const Http2ServerLimits& limits);
  // Serves until the connection ends (false) or, where parking is allowed, until it parks with
  // nothing under way (true).
  bool serve(bool mayPark);
  // After serve(): the connection ends; returns once every handler has.
  void finish();
  std::chrono::milliseconds silenceLimit() const;

  std::mutex mutex;
  Http2Connection connection;

  void requestReady(Stream& s) { ready_.push_back(s.id); }
  void streamClosed(std::int32_t id) { open_.erase(id); }
  void connectionConsumed(std::size_t n) { unconsumed_ += n; }
  void streamConsumed(std::int32_t id, std::size_t n) { drained_.emplace_back(id, n); }
  const Http2ServerLimits& limits() const { return limits_; }
  // Any thread: sends stream `id`'s head (and says how its body ends), once.
  void submitResponse(const std::shared_ptr<Stream>& s);

 private:
  static nghttp2_option* options();
  Http2StreamEvents* open(std::int32_t id);
  void afterInput();
  void runHandler(const std::shared_ptr<Stream>& s);

  const Handler& handler_;
  const Http2ServerLimits limits_;
  std::map<std::int32_t, std::shared_ptr<Stream>> open_;  // connection thread
  std::set<std::int32_t> handlers_;                       // connection thread: streams whose handler is not done
  std::size_t running_ = 0;                               // handlers not yet returned, under mutex
  std::condition_variable handlersReturned_;
  std::vector<std::int32_t> ready_;
  std::size_t unconsumed_ = 0;
  std::vector<std::pair<std::int32_t, std::size_t>> drained_;  // stream windows to hand back
  bool mayPark_ = false;
};

// The request body as DATA frames bring it; reading hands the stream's window back. It lives
// in the stream's own request, so it holds the stream weakly.
class RequestBody final : public BodyReader {
 public:
  explicit RequestBody(std::weak_ptr<Stream> s) : stream_(std::move(s)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::shared_ptr<Stream> s = stream_.lock();
    if (!s) return Error("http2: stream over");
    Http2Server& server = s->server;
    std::unique_lock lock(server.mutex);
    s->changed.wait(lock, [&] { return !s->in.empty() || s->inEnded || s->gone; });
    if (s->in.empty() && !s->inEnded) return Error("http2: stream reset");
    std::size_t take = std::min(n, s->in.size());
    if (take == 0) return take;
    std::memcpy(buf, s->in.data(), take);
    s->in.erase(0, take);
    lock.unlock();
    std::int32_t id = s->id;
    server.connection.post(
        [&server, id, take] { nghttp2_session_consume_stream(server.connection.session(), id, take); });
    return take;
  }

 private:
  std::weak_ptr<Stream> stream_;
};

class AnswerWriter final : public ResponseWriter {
 public:
  explicit AnswerWriter(std::shared_ptr<Stream> s) : s_(std::move(s)) {}

  Headers& header() override { return headerWritten_ ? discarded_ : headers_; }
  Headers& trailer() override { return trailers_; }

  void writeHeader(int status) override {
    if (headerWritten_ || ended_) return;
    if (status >= 100 && status < 200 && status != 101) {
      sendInformational(status);
      return;
    }
    headerWritten_ = true;
    status_ = status;
  }

  bool write(std::string_view data) override {
    if (!headerWritten_) writeHeader(200);
    if (ended_) return false;
    commit();
    Http2Server& server = s_->server;
    std::unique_lock lock(server.mutex);
    if (s_->gone) return false;
    if (bodiless(s_->headRequest, status_)) return true;
    // In pieces, so that a big write holds no more than the bound either.
    while (!data.empty()) {
      s_->changed.wait(lock, [&] { return s_->gone || s_->out.size() - s_->outTaken < kOutboundBound; });
      if (s_->gone) return false;
      std::size_t take = std::min(data.size(), kOutboundBound - (s_->out.size() - s_->outTaken));
      s_->out.append(data.substr(0, take));
      data.remove_prefix(take);
      resumeIfDeferred();
    }
    return true;
  }

  bool flush() override {
    if (!headerWritten_) writeHeader(200);
    if (ended_) return false;
    commit();
    std::unique_lock lock(s_->server.mutex);
    s_->changed.wait(lock, [&] { return s_->gone || s_->out.size() == s_->outTaken; });
    return !s_->gone;
  }

  void end() override {
    if (ended_) return;
    if (!headerWritten_) writeHeader(200);
    ended_ = true;
    {
      std::lock_guard lock(s_->server.mutex);
      s_->trailers = trailers_;
      s_->outEnded = true;
      if (committed_) resumeIfDeferred();
    }
    commit();
  }

  void abort() override {
    ended_ = true;
    std::int32_t id = s_->id;
    Http2Server& server = s_->server;
    server.connection.post([&server, id] {
      nghttp2_submit_rst_stream(server.connection.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
    });
  }

  std::unique_ptr<Conn> hijack(std::string&) override { return nullptr; }

  bool clientGone() override {
    std::lock_guard lock(s_->server.mutex);
    return s_->gone;
  }

 private:
  void commit() {
    if (committed_) return;
    committed_ = true;
    {
      std::lock_guard lock(s_->server.mutex);
      s_->status = status_;
      s_->responseHeaders = headers_;
    }
    s_->server.submitResponse(s_);
  }

  // Under the server's mutex.
  void resumeIfDeferred() {
    if (!s_->deferred) return;
    s_->deferred = false;
    std::int32_t id = s_->id;
    Http2Server& server = s_->server;
    server.connection.post([&server, id] { nghttp2_session_resume_data(server.connection.session(), id); });
  }

  void sendInformational(int status) {
    auto fields = std::make_shared<Http2Fields>();
    fields->add(":status", std::to_string(status));
    fields->addAll(headers_);
    std::int32_t id = s_->id;
    Http2Server& server = s_->server;
    server.connection.post([&server, id, fields] {
      nghttp2_submit_headers(server.connection.session(), NGHTTP2_FLAG_NONE, id, nullptr, fields->nva(), fields->size(),
                             nullptr);
    });
  }

  std::shared_ptr<Stream> s_;
  Headers headers_;
  Headers discarded_;
  Headers trailers_;
  int status_ = 200;
  bool headerWritten_ = false;
  bool committed_ = false;
  bool ended_ = false;
};

void Stream::onHeader(std::string_view name, std::string_view value) {
  headerBytes += name.size() + value.size() + 32;
  if (headerBytes > server.limits().headerListBytes && !refused) {
    refused = true;
    nghttp2_submit_rst_stream(server.connection.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_ENHANCE_YOUR_CALM);
  }
  // Fields after the head are trailers, which a Request has no place for.
  if (refused || headDone) return;
  if (name == ":method") {
    req.method = value;
  } else if (name == ":path") {
    req.target = value;
  } else if (name == ":scheme") {
    scheme = value;
  } else if (name == ":authority") {
    authority = value;
  } else if (name.starts_with(':')) {
    return;
  } else if (name == "cookie") {
    if (!cookies.empty()) cookies += "; ";
    cookies += value;
  } else if (name == "host") {
    if (req.host.empty()) req.host = value;
  } else {
    if (name == "content-length") {
      std::uint64_t length = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec == std::errc() && end == value.data() + value.size()) req.contentLength = length;
    }
    req.headers.add(std::string(name), std::string(value));
  }
}

void Stream::onHeadersEnd() {
  headerBytes = 0;  // trailers get a budget of their own
  if (refused || headDone) return;
  headDone = true;
  headRequest = req.method == "HEAD";
  if (!authority.empty()) req.host = authority;
  if (!cookies.empty()) req.headers.add("cookie", cookies);
  std::optional<Url> url;
  if (req.method == "CONNECT") {
    req.target = authority;
    url = parseUrl("http://" + authority);
    if (url) {
      Url hostOnly;
      hostOnly.host = std::move(url->host);
      url = std::move(hostOnly);
    }
  } else if (req.target == "*") {
    url = parseUrl(scheme + "://" + authority);
  } else {
    url = parseUrl(scheme + "://" + authority + req.target);
  }
  if (!url) {
    refused = true;
    nghttp2_submit_rst_stream(server.connection.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_PROTOCOL_ERROR);
    return;
  }
  req.url = std::move(*url);
  server.requestReady(*this);
}

void Stream::onData(std::string_view data) {
  server.connectionConsumed(data.size());
  std::lock_guard lock(server.mutex);
  if (gone) return;
  if (drain) {
    server.streamConsumed(id, data.size());
    return;
  }
  in.append(data);
  changed.notify_all();
}

void Stream::onPeerEnd() {
  std::lock_guard lock(server.mutex);
  inEnded = true;
  changed.notify_all();
}

void Stream::onClose(std::uint32_t errorCode) {
  {
    std::lock_guard lock(server.mutex);
    closed = true;
    // A reset with NO_ERROR closes a stream too, before our answer was out: nothing more goes.
    if (errorCode != NGHTTP2_NO_ERROR || !inEnded || !outEnded) gone = true;
    changed.notify_all();
  }
  server.streamClosed(id);  // may free this stream
}

ssize_t Stream::readBody(std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags) {
  std::lock_guard lock(server.mutex);
  std::size_t take = std::min(length, out.size() - outTaken);
  std::memcpy(buf, out.data() + outTaken, take);
  outTaken += take;
  if (outTaken == out.size()) {
    out.clear();
    outTaken = 0;
  } else if (outTaken >= kOutboundBound / 2) {
    out.erase(0, outTaken);
    outTaken = 0;
  }
  if (take > 0) changed.notify_all();
  if (out.empty() && outEnded) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    if (!trailers.empty()) {
      Http2Fields fields;
      fields.addAll(trailers);
      if (!fields.empty()) {
        *dataFlags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_trailer(server.connection.session(), id, fields.nva(), fields.size());
      }
    }
    return static_cast<ssize_t>(take);
  }
  if (take == 0) {
    deferred = true;
    return NGHTTP2_ERR_DEFERRED;
  }
  return static_cast<ssize_t>(take);
}

Http2Server::Http2Server(std::unique_ptr<Conn> conn, Waker waker, std::string alreadyRead, const Handler& handler,
                         const Http2ServerLimits& limits)
    : connection(std::move(conn), std::move(waker), Http2Connection::Role::server,
                 std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)>(options(), nghttp2_option_del).get(),
                 {.streamOpened = [this](std::int32_t id) { return open(id); },
                  .inputDone = [this] { afterInput(); },
                  .silenceLimit = [this] { return silenceLimit(); },
                  // Handlers post to the connection until their stream's entry goes.
                  .mayPark = [this] { return mayPark_ && open_.empty() && handlers_.empty(); }},
                 std::move(alreadyRead)),
      handler_(handler),
      limits_(limits) {
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.concurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.headerListBytes)},
  };
  nghttp2_session* session = connection.session();
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

nghttp2_option* Http2Server::options() {
  nghttp2_option* options;
  if (nghttp2_option_new(&options) != 0) throw std::bad_alloc();
  // Windows go back to the client as handlers read, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(options, 1);
  nghttp2_option_set_stream_reset_rate_limit(options, 2 * Http2Connection::kResetBurst,
                                             2 * Http2Connection::kResetsPerSecond);
  return options;
}

Http2StreamEvents* Http2Server::open(std::int32_t id) {
  if (handlers_.size() >= kHandlersPerAllowedStream * std::max<std::size_t>(limits_.concurrentStreams, 1)) {
    return nullptr;
  }
  auto s = std::make_shared<Stream>(*this, id);
  s->req.version = 20;
  s->req.remoteAddr = connection.conn().remoteAddr();
  open_[id] = s;
  return s.get();
}

void Http2Server::afterInput() {
  if (unconsumed_ > 0) {
    nghttp2_session_consume_connection(connection.session(), unconsumed_);
    unconsumed_ = 0;
  }
  for (auto [id, n] : drained_) nghttp2_session_consume_stream(connection.session(), id, n);
  drained_.clear();
  // Streams opened and reset in the same batch never cost a thread.
  for (std::int32_t id : ready_) {
    auto it = open_.find(id);
    if (it == open_.end() || it->second->refused) continue;
    std::shared_ptr<Stream> s = it->second;
    s->req.body = std::make_unique<RequestBody>(s);
    {
      std::lock_guard lock(mutex);
      ++running_;
    }
    // Pooled threads: a stream costs no thread of its own to make and tear down.
    if (connectionWorkers().run([this, s] { runHandler(s); })) {
      {
        std::lock_guard lock(mutex);
        --running_;
      }
      nghttp2_submit_rst_stream(connection.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      continue;
    }
    handlers_.insert(id);
  }
  ready_.clear();
}

void Http2Server::runHandler(const std::shared_ptr<Stream>& s) {
  AnswerWriter writer(s);
  try {
    handler_(writer, s->req);
    writer.end();
  } catch (const std::exception& e) {
    logf("http: panic serving {}: {}", s->req.remoteAddr, e.what());
    writer.abort();
  } catch (...) {
    logf("http: panic serving {}: unknown exception", s->req.remoteAddr);
    writer.abort();
  }
  connection.post([this, s] {
    std::size_t unread;
    {
      std::lock_guard lock(mutex);
      s->drain = true;
      unread = s->in.size();
      s->in.clear();
    }
    if (unread > 0) nghttp2_session_consume_stream(connection.session(), s->id, unread);
    handlers_.erase(s->id);
  });
  std::lock_guard lock(mutex);
  // The handler's last touch of this server, which serve() may end once none is left.
  if (--running_ == 0) handlersReturned_.notify_all();
}

void Http2Server::submitResponse(const std::shared_ptr<Stream>& s) {
  connection.post([this, s] {
    Http2Fields fields;
    bool withBody;
    {
      std::lock_guard lock(mutex);
      if (s->closed) return;
      fields.add(":status", std::to_string(s->status));
      fields.addAll(s->responseHeaders);
      withBody = !bodiless(s->headRequest, s->status) && !(s->outEnded && s->out.empty() && s->trailers.empty());
    }
    nghttp2_data_provider body = Http2Connection::bodySource();
    nghttp2_submit_response(connection.session(), s->id, fields.nva(), fields.size(), withBody ? &body : nullptr);
  });
}

std::chrono::milliseconds Http2Server::silenceLimit() const {
  using std::chrono::milliseconds;
  if (!connection.heardFromPeer()) return kClientWaits.head;
  if (!open_.empty() || limits_.idle.count() == 0) return milliseconds(-1);
  return limits_.idle;
}

bool Http2Server::serve(bool mayPark) {
  mayPark_ = mayPark;
  connection.run();
  if (connection.parked()) return true;
  finish();
  return false;
}

void Http2Server::finish() {
  {
    std::lock_guard lock(mutex);
    for (auto& [id, s] : open_) {
      s->gone = true;
      s->changed.notify_all();
    }
  }
  open_.clear();
  connection.close();
  std::unique_lock lock(mutex);
  handlersReturned_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace

// The handler outlives the server, which holds it by reference.
struct Http2Session::Impl {
  Impl(std::unique_ptr<Conn> conn, Waker waker, std::string alreadyRead, Handler h, const Http2ServerLimits& limits)
      : handler(std::move(h)), server(std::move(conn), std::move(waker), std::move(alreadyRead), handler, limits) {}
  Handler handler;
  Http2Server server;
};

std::unique_ptr<Http2Session> Http2Session::start(std::unique_ptr<Conn> conn, std::string alreadyRead, Handler handler,
                                                  const Http2ServerLimits& limits) {
  const std::string remote = conn->remoteAddr();
  auto waker = Waker::make();
  if (!waker.ok()) {
    logf("http2: cannot serve {}: {}", remote, waker.error().text());
    return nullptr;
  }
  try {
    return std::unique_ptr<Http2Session>(new Http2Session(std::make_unique<Impl>(
        std::move(conn), *std::move(waker), std::move(alreadyRead), std::move(handler), limits)));
  } catch (const std::exception& e) {
    // Out of memory: this connection ends, the caller's thread goes on.
    logf("http2: cannot serve {}: {}", remote, e.what());
    return nullptr;
  }
}

Http2Session::Http2Session(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Http2Session::~Http2Session() = default;

bool Http2Session::serveWhileBusy() { return impl_->server.serve(true); }

void Http2Session::serveToEnd() { impl_->server.serve(false); }

std::chrono::milliseconds Http2Session::quietLimit() const {
  return std::max(impl_->server.silenceLimit(), std::chrono::milliseconds(0));
}

void Http2Session::endQuiet() {
  impl_->server.connection.terminate(NGHTTP2_NO_ERROR);
  impl_->server.finish();
}

Conn& Http2Session::conn() { return impl_->server.connection.conn(); }

void serveHttp2(std::unique_ptr<Conn> conn, std::string alreadyRead, Handler handler, const Http2ServerLimits& limits) {
  if (auto session = Http2Session::start(std::move(conn), std::move(alreadyRead), std::move(handler), limits)) {
    session->serveToEnd();
  }
}

}  // namespace harrowbay::http
