#include "engine/http2_upstream_client.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/exchange_deadline.hpp"
#include "engine/origin_set.hpp"
#include "engine/pooled_upstream_client.hpp"
#include "engine/upstream_dial.hpp"
#include "http/http2_connection.hpp"
#include "http/http2_fields.hpp"
#include "http/upstream_answer.hpp"
#include "http/worker_pool.hpp"

namespace harrowbay::engine {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Each stream may have this much of its answer waiting for the sink...
constexpr std::int32_t kStreamWindow = 256 * 1024;
// ... while the connection as a whole keeps flowing.
constexpr std::int32_t kConnectionWindow = 4 * 1024 * 1024;
constexpr std::size_t kBodyPiece = 16 * 1024;
// Of a request body read ahead of what the session has sent.
constexpr std::size_t kBodyReadAhead = 256 * 1024;
// Streams a new connection takes before the server's SETTINGS say how many it allows.
constexpr std::uint32_t kStreamsBeforeSettings = 100;
constexpr int kAttempts = 3;

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::max(0.0, std::chrono::duration<double, std::milli>(to - from).count());
}

// The request's header block. Host, the length and (when we ask for gzip ourselves) the client's
// encodings are ours to set.
http::Http2Fields requestFields(const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
                                const UpstreamRoute& route) {
  http::Http2Fields fields;
  fields.add(":method", request.method);
  fields.add(":scheme", route.url.scheme);
  fields.add(":authority", hostField(route.url));
  fields.add(":path", route.url.requestUri());
  if (request.headers) {
    fields.addAll(*request.headers, [&](std::string_view name) {
      return name == "host" || name == "content-length" || (settings.askGzip && name == "accept-encoding");
    });
  }
  if (settings.defaultUserAgent && !fields.has("user-agent")) fields.add("user-agent", http::kDefaultUserAgent);
  if (settings.askGzip) fields.add("accept-encoding", "gzip");
  if (request.method != "HEAD" && request.contentLength) {
    fields.add("content-length", std::to_string(*request.contentLength));
  }
  return fields;
}

class Connection;

// One request and its answer on a stream. The connection thread fills it through the stream's
// events; the calling thread hands the answer on; a pump job on a pooled worker feeds the request body.
class Exchange final : public http::Http2StreamEvents, public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(Connection& connection, const http::UpstreamRequest& request, const http::UpstreamSettings& settings,
           const UpstreamRoute& route)
      : connection_(connection),
        fields_(requestFields(request, settings, route)),
        body_(request.method != "HEAD" ? request.body : nullptr),
        length_(request.contentLength) {}

  bool hasBody() const { return body_ != nullptr; }
  const http::Http2Fields& fields() const { return fields_; }

  // Connection thread.
  void submitted(std::int32_t id);
  void onHeader(std::string_view name, std::string_view value) override;
  void onHeadersEnd() override;
  void onData(std::string_view data) override;
  void onPeerEnd() override {}
  void onClose(std::uint32_t errorCode) override;
  ssize_t readBody(std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags) override;

  // Any thread: the stream is over without the server's word (`retryable`: it may go again, as far
  // as the server is concerned).
  void fail(Error why, bool retryable);
  // Calling thread: feeds the body from a pooled worker, beside the answer. With no worker to take
  // it the exchange fails.
  void startPump();
  // Calling thread: the pump reads the request's body, which is the caller's again once send() returns.
  void awaitPump() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return !pumping_; });
  }
  // Calling thread: hands the answer to `answer` as it comes, and fills `result` at the end. Past
  // the deadline the stream is cancelled and the exchange has timed out.
  void deliver(http::UpstreamAnswer& answer, http::UpstreamResult& result, Clock::time_point start,
               const ExchangeDeadline& deadline);

  // Whether the exchange is over on our side already, before its stream was submitted.
  bool over() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  bool bodyTaken() const { return bodyTaken_; }
  bool retryable() const { return retryable_; }

 private:
  void post(std::function<void(nghttp2_session*, std::int32_t id)> task);
  void cancel();      // resets the stream: we want no more of it
  void resumeBody();  // the session may send what the pump queued
  // Pump job: runs pump(), then lets awaitPump() return.
  void runPump();
  // Reads the body into the queue until it ends, fails or the stream closes.
  void pump();

  Connection& connection_;
  const http::Http2Fields fields_;
  http::BodyReader* const body_;
  const std::optional<std::uint64_t> length_;
  std::atomic<bool> bodyTaken_ = false;

  std::mutex mu_;
  std::condition_variable changed_;
  std::int32_t id_ = 0;  // connection thread only
  // The answer.
  int status_ = 0;
  http::Headers head_;
  bool headDone_ = false;
  std::deque<std::string> data_;
  http::Headers trailers_;
  bool closed_ = false;
  std::uint32_t closeCode_ = 0;
  Error failure_;
  bool retryable_ = false;
  // The request body.
  std::deque<std::string> outgoing_;
  std::size_t outgoingOffset_ = 0;  // into outgoing_.front()
  std::size_t queued_ = 0;
  bool bodyEnded_ = false;
  Error bodyError_;
  bool pumping_ = false;  // while a pump job has not returned
  // Timings.
  std::optional<Clock::time_point> sentAt_, headAt_, closedAt_;
};

// One connection to a server and the thread that runs its session.
class Connection {
 public:
  enum class State { dialing, ready, http1, failed, ended };

  explicit Connection(std::string key) : key_(std::move(key)) {}

  const std::string& key() const { return key_; }
  // Pool, under its lock: whether another stream may start here.
  bool takesStream() {
    std::lock_guard lock(mu_);
    return (state_ == State::dialing || state_ == State::ready) && !goingAway_ && active_ < maxStreams_;
  }
  bool gone() {
    std::lock_guard lock(mu_);
    return state_ == State::http1 || state_ == State::failed || state_ == State::ended;
  }
  void reserve() {
    std::lock_guard lock(mu_);
    ++active_;
  }
  // Once settled: whether this reservation was one too many for the server's limit, which the
  // streams taken before its SETTINGS came could not know. It is given up then.
  bool overbooked() {
    {
      std::lock_guard lock(mu_);
      if (active_ <= maxStreams_) return false;
    }
    unreserve();
    return true;
  }
  // A reservation that never became a stream.
  void unreserve() {
    {
      std::lock_guard lock(mu_);
      release();
    }
    if (session_) session_->post([] {});  // the idle time is worked out anew
  }

  // The dialer's: the connection stays unusable and says why.
  void dialFailed(State state, DialResult dialed) {
    std::lock_guard lock(mu_);
    state_ = state;
    dialed_ = std::move(dialed);
    changed_.notify_all();
  }
  // The dialer's: runs the session on a thread of its own.
  void start(DialResult dialed, http::Waker waker, bool http2Confirmed, const Http2UpstreamClient::Options& options,
             const std::shared_ptr<Connection>& self, std::function<void()> onThreadEnd);

  // Waits until the dial settles; the state it settled in.
  State settled() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return state_ != State::dialing; });
    return state_;
  }
  const DialResult& dialed() const { return dialed_; }  // once settled
  const boost::asio::ip::tcp::endpoint& address() const { return dialed_.address; }
  Error whyEnded() {
    std::lock_guard lock(mu_);
    return lost_ ? lost_ : Error("http2: the server closed the connection");
  }

  // false when the connection has ended: the exchange must go elsewhere.
  bool enlist(const std::shared_ptr<Exchange>& exchange) {
    std::lock_guard lock(mu_);
    if (state_ != State::ready) return false;
    open_[exchange.get()] = exchange;
    return true;
  }
  void post(std::function<void()> task) { session_->post(std::move(task)); }
  nghttp2_session* session() { return session_->session(); }
  void terminate() {
    if (session_) post([this] { nghttp2_session_terminate_session(session(), NGHTTP2_NO_ERROR); });
  }

  // Connection thread.
  void streamEnded(Exchange* exchange) {
    std::lock_guard lock(mu_);
    if (open_.erase(exchange) > 0) release();
  }
  void received(std::size_t n) { unconsumed_ += n; }

 private:
  void release() {
    if (--active_ == 0) idleSince_ = Clock::now();
  }
  void afterInput();
  milliseconds silenceLimit(const Http2UpstreamClient::Options& options);
  void ended(const Error& why);

  const std::string key_;
  const Clock::time_point created_ = Clock::now();
  std::optional<http::Http2Connection> session_;  // set by start(), before any other thread uses it
  std::size_t unconsumed_ = 0;                    // connection thread

  std::mutex mu_;
  std::condition_variable changed_;
  State state_ = State::dialing;
  DialResult dialed_;  // its connection moved into the session
  bool http2Confirmed_ = false;
  bool goingAway_ = false;
  std::uint32_t maxStreams_ = kStreamsBeforeSettings;
  std::uint32_t active_ = 0;  // streams reserved or open
  Clock::time_point idleSince_ = Clock::now();
  std::map<Exchange*, std::shared_ptr<Exchange>> open_;
  Error lost_;  // why the session ended
};

nghttp2_option* clientOptions() {
  nghttp2_option* options;
  if (nghttp2_option_new(&options) != 0) throw std::bad_alloc();
  // Windows go back to the server as sinks take the answer, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(options, 1);
  return options;
}

void Connection::start(DialResult dialed, http::Waker waker, bool http2Confirmed,
                       const Http2UpstreamClient::Options& options, const std::shared_ptr<Connection>& self,
                       std::function<void()> onThreadEnd) {
  std::unique_ptr<nghttp2_option, decltype(&nghttp2_option_del)> nghttpOptions(clientOptions(), nghttp2_option_del);
  session_.emplace(std::move(dialed.conn), std::move(waker), http::Http2Connection::Role::client, nghttpOptions.get(),
                   http::Http2Connection::Hooks{.streamOpened = {},
                                                .inputDone = [this] { afterInput(); },
                                                .silenceLimit = [this, options] { return silenceLimit(options); },
                                                .mayPark = {}});
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
  };
  nghttp2_submit_settings(session(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  {
    std::lock_guard lock(mu_);
    dialed_ = std::move(dialed);
    // Over TLS, ALPN already said "h2"; with prior knowledge only the server's first frame does.
    // Either way streams wait for that frame, its SETTINGS, to know how many may start here.
    http2Confirmed_ = http2Confirmed;
    changed_.notify_all();
  }
  auto drive = [self, onThreadEnd] {
    Error why = self->session_->run();
    self->ended(why);
    self->session_->close();
    onThreadEnd();
  };
  try {
    std::thread(drive).detach();
  } catch (const std::system_error& e) {
    // With no thread to drive it the dial fails and says why, instead of leaving its waiters waiting.
    session_->close();
    {
      std::lock_guard lock(mu_);
      state_ = State::failed;
      dialed_.error = Error(std::string("start connection thread: ") + e.what());
      changed_.notify_all();
    }
    onThreadEnd();
  }
}

void Connection::afterInput() {
  if (unconsumed_ > 0) {
    nghttp2_session_consume_connection(session(), unconsumed_);
    unconsumed_ = 0;
  }
  std::lock_guard lock(mu_);
  if (state_ == State::dialing && session_->heardFromPeer()) state_ = State::ready;
  if (state_ == State::ready) {
    maxStreams_ = std::max<std::uint32_t>(
        1, nghttp2_session_get_remote_settings(session(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS));
    goingAway_ = nghttp2_session_check_request_allowed(session()) == 0;
  }
  changed_.notify_all();
}

milliseconds Connection::silenceLimit(const Http2UpstreamClient::Options& options) {
  std::lock_guard lock(mu_);
  Clock::time_point until;
  if (state_ == State::dialing) {
    until = created_ + options.prefaceWait;
  } else if (active_ == 0) {
    until = idleSince_ + options.idleFor;
  } else {
    return milliseconds(-1);
  }
  return std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(until - Clock::now()));
}

void Connection::ended(const Error& why) {
  const Error lost(why          ? "http2: connection to the server lost: " + why.text()
                   : goingAway_ ? std::string("http2: the server went away (GOAWAY) before answering")
                                : std::string("http2: the server closed the connection"));
  std::map<Exchange*, std::shared_ptr<Exchange>> open;
  {
    std::lock_guard lock(mu_);
    lost_ = lost;
    // A prior-knowledge preface that drew no HTTP/2 frame went to a server that does not speak it.
    state_ = state_ == State::dialing && !http2Confirmed_ ? State::http1 : State::ended;
    open.swap(open_);
    active_ = 0;
    changed_.notify_all();
  }
  // Like a kept HTTP/1.1 connection the server closed, it may be tried again when nothing of
  // the answer came and no body was taken.
  for (auto& [raw, exchange] : open) exchange->fail(lost, true);
}

void Exchange::post(std::function<void(nghttp2_session*, std::int32_t id)> task) {
  connection_.post([self = shared_from_this(), task = std::move(task)] {
    if (self->id_ > 0) task(self->connection_.session(), self->id_);
  });
}

void Exchange::resumeBody() {
  post([](nghttp2_session* session, std::int32_t id) { nghttp2_session_resume_data(session, id); });
}

void Exchange::cancel() {
  post([](nghttp2_session* session, std::int32_t id) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  });
}

void Exchange::submitted(std::int32_t id) {
  id_ = id;
  std::lock_guard lock(mu_);
  if (!body_) sentAt_ = Clock::now();
}

void Exchange::onHeader(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  if (headDone_) {
    trailers_.add(std::string(name), std::string(value));
  } else if (name == ":status") {
    status_ = 0;
    for (char c : value) status_ = status_ * 10 + (c - '0');  // nghttp2 checked it is three digits
  } else if (!name.starts_with(':')) {
    head_.add(std::string(name), std::string(value));
  }
}

void Exchange::onHeadersEnd() {
  std::lock_guard lock(mu_);
  if (headDone_) return;
  if (status_ >= 100 && status_ < 200 && status_ != 101) {  // interim answers stay between us and the server
    head_.clear();
    return;
  }
  headDone_ = true;
  headAt_ = Clock::now();
  changed_.notify_all();
}

void Exchange::onData(std::string_view data) {
  connection_.received(data.size());
  std::lock_guard lock(mu_);
  data_.emplace_back(data);
  changed_.notify_all();
}

void Exchange::onClose(std::uint32_t errorCode) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    closeCode_ = errorCode;
    closedAt_ = Clock::now();
    changed_.notify_all();
  }
  // Last: a sender that gave up (its time ran out) left the connection's reference the only one.
  Connection& connection = connection_;
  connection.streamEnded(this);
}

void Exchange::fail(Error why, bool retryable) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  failure_ = std::move(why);
  retryable_ = retryable;
  closedAt_ = Clock::now();
  changed_.notify_all();
}

ssize_t Exchange::readBody(std::uint8_t* buf, std::size_t length, std::uint32_t* dataFlags) {
  std::lock_guard lock(mu_);
  if (bodyError_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
  std::size_t n = 0;
  while (n < length && !outgoing_.empty()) {
    const std::string& piece = outgoing_.front();
    const std::size_t take = std::min(length - n, piece.size() - outgoingOffset_);
    std::copy_n(piece.data() + outgoingOffset_, take, buf + n);
    n += take;
    outgoingOffset_ += take;
    if (outgoingOffset_ == piece.size()) {
      outgoing_.pop_front();
      outgoingOffset_ = 0;
    }
  }
  queued_ -= n;
  if (n > 0) changed_.notify_all();
  if (outgoing_.empty() && bodyEnded_) {
    *dataFlags |= NGHTTP2_DATA_FLAG_EOF;
    sentAt_ = Clock::now();
    return static_cast<ssize_t>(n);
  }
  return n > 0 ? static_cast<ssize_t>(n) : static_cast<ssize_t>(NGHTTP2_ERR_DEFERRED);
}

void Exchange::startPump() {
  {
    std::lock_guard lock(mu_);
    pumping_ = true;
  }
  // The job holds the exchange: send() may be gone the moment pumping_ drops.
  Error why = http::connectionWorkers().run([self = shared_from_this()] { self->runPump(); });
  if (!why) return;
  {
    std::lock_guard lock(mu_);
    pumping_ = false;
  }
  fail(Error::wrap("start body pump", why), false);
  cancel();
}

void Exchange::runPump() {
  try {
    pump();
  } catch (const std::exception& e) {
    // The pool would only log it, leaving the stream waiting for the rest of the body.
    {
      std::lock_guard lock(mu_);
      bodyError_ = Error(std::string("request body: ") + e.what());
    }
    resumeBody();
  }
  std::lock_guard lock(mu_);
  pumping_ = false;
  changed_.notify_all();
}

void Exchange::pump() {
  std::uint64_t left = length_.value_or(0);
  std::string piece;
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return queued_ < kBodyReadAhead || closed_; });
      if (closed_) return;
    }
    const std::size_t want = length_ ? static_cast<std::size_t>(std::min<std::uint64_t>(left, kBodyPiece)) : kBodyPiece;
    piece.resize(want);
    Result<std::size_t> got = std::size_t{0};
    if (want > 0) {
      bodyTaken_ = true;
      got = body_->read(piece.data(), want);
    }
    bool over;
    {
      std::lock_guard lock(mu_);
      if (!got.ok()) {
        bodyError_ = Error("request body: " + got.error().text());
      } else if (*got == 0 && left > 0) {
        bodyError_ = Error("request body ended before its Content-Length");
      } else if (*got > 0) {
        outgoing_.emplace_back(piece.data(), *got);
        queued_ += *got;
        left -= length_ ? *got : 0;
      }
      bodyEnded_ = bodyEnded_ || (got.ok() && *got == 0) || (length_ && left == 0);
      over = bodyEnded_ || bodyError_;
    }
    resumeBody();
    if (over) return;
  }
}

void Exchange::deliver(http::UpstreamAnswer& answer, http::UpstreamResult& result, Clock::time_point start,
                       const ExchangeDeadline& deadline) {
  std::unique_lock lock(mu_);
  bool timedOut = false;
  const auto await = [&](auto ready) {
    if (!deadline.limited()) return changed_.wait(lock, ready);
    if (changed_.wait_until(lock, deadline.at(), ready)) return;
    timedOut = true;
    closed_ = true;
    failure_ = deadline.timedOut();
    closedAt_ = Clock::now();
  };
  await([this] { return headDone_ || closed_; });
  bool abandoned = false;
  if (headDone_) {
    int status = status_;
    http::Headers head = std::move(head_);
    lock.unlock();
    abandoned = !answer.head(status, head);
    while (!abandoned) {
      lock.lock();
      await([this] { return !data_.empty() || closed_; });
      std::deque<std::string> batch;
      batch.swap(data_);
      lock.unlock();
      if (batch.empty()) break;
      std::size_t taken = 0;
      for (const std::string& chunk : batch) {
        if (!answer.body(chunk)) {
          abandoned = true;
          break;
        }
        taken += chunk.size();
      }
      // The server may send more once the sink took what came.
      post([taken](nghttp2_session* session, std::int32_t id) { nghttp2_session_consume_stream(session, id, taken); });
    }
    if (abandoned) cancel();
    lock.lock();
  }
  await([this] { return closed_; });
  if (timedOut) {
    lock.unlock();
    cancel();
    lock.lock();
  }

  Error transport = bodyError_ ? bodyError_ : failure_;
  if (!transport && closeCode_ != 0) {
    transport = Error(std::string(closeCode_ == NGHTTP2_REFUSED_STREAM ? "http2: the server refused the stream: "
                                                                       : "http2: the server reset the stream: ") +
                      nghttp2_http2_strerror(closeCode_));
  }
  if (!headDone_ && !transport) transport = Error("http2: the server ended the stream without an answer");
  retryable_ = retryable_ || (!headDone_ && closeCode_ == NGHTTP2_REFUSED_STREAM);

  const Clock::time_point sent = sentAt_.value_or(*closedAt_);
  result.timings.send = msBetween(start, sent);
  if (headAt_) {
    result.timings.wait = msBetween(sent, *headAt_);
    result.timings.receive = msBetween(*headAt_, *closedAt_);
  }
  if (headDone_) {
    if (abandoned) transport = Error();  // the answer knows why
    const http::Headers trailers = trailers_;
    lock.unlock();
    answer.finish(transport, trailers);
  } else {
    result.error = transport;
  }
}

}  // namespace

class Http2UpstreamClient::Pool {
 public:
  explicit Pool(Options options) : options_(options) {}

  ~Pool() {
    {
      std::lock_guard lock(mu_);
      for (auto& connection : connections_) connection->terminate();
    }
    std::unique_lock lock(threads_->mu);
    threads_->done.wait(lock, [this] { return threads_->running == 0; });
  }

  OriginSet http1Origins;

  // A connection for one more stream to `key`: a live one with room, else a new one that the
  // caller (`dialer`) must dial.
  std::shared_ptr<Connection> reserve(const std::string& key, bool& dialer) {
    std::lock_guard lock(mu_);
    std::erase_if(connections_, [](const std::shared_ptr<Connection>& c) { return c->gone(); });
    for (auto& connection : connections_) {
      if (connection->key() == key && connection->takesStream()) {
        connection->reserve();
        dialer = false;
        return connection;
      }
    }
    auto connection = std::make_shared<Connection>(key);
    connection->reserve();
    connections_.push_back(connection);
    dialer = true;
    return connection;
  }

  // The dialer's part. Returns the state the connection settled in; its dial result says why
  // when it failed.
  Connection::State dial(const std::shared_ptr<Connection>& connection, const UpstreamRoute& route,
                         const http::UpstreamSettings& settings, std::chrono::milliseconds readLimit) {
    DialResult dialed = dialUpstream(route, settings.isOwnAddress, true, readLimit);
    if (!dialed.conn) {
      connection->dialFailed(Connection::State::failed, std::move(dialed));
      return Connection::State::failed;
    }
    if (route.tls && !choseHttp2(*dialed.conn)) {
      http1Origins.add(route.key);
      dialed.conn->close();
      connection->dialFailed(Connection::State::http1, std::move(dialed));
      return Connection::State::http1;
    }
    auto waker = http::Waker::make();
    if (!waker.ok()) {
      dialed.conn->close();
      dialed.error = waker.error();
      connection->dialFailed(Connection::State::failed, std::move(dialed));
      return Connection::State::failed;
    }
    {
      std::lock_guard lock(threads_->mu);
      ++threads_->running;
    }
    connection->start(std::move(dialed), *std::move(waker), route.tls, options_, connection, [threads = threads_] {
      std::lock_guard lock(threads->mu);
      if (--threads->running == 0) threads->done.notify_all();
    });
    Connection::State state = connection->settled();
    if (state == Connection::State::http1) http1Origins.add(route.key);
    return state;
  }

 private:
  struct Threads {
    std::mutex mu;
    std::condition_variable done;
    int running = 0;
  };

  const Options options_;
  std::shared_ptr<Threads> threads_ = std::make_shared<Threads>();
  std::mutex mu_;
  std::vector<std::shared_ptr<Connection>> connections_;
};

Http2UpstreamClient::Http2UpstreamClient(std::shared_ptr<http::UpstreamClient> http1)
    : Http2UpstreamClient(std::move(http1), Options{}) {}

Http2UpstreamClient::Http2UpstreamClient(std::shared_ptr<http::UpstreamClient> http1, Options options)
    : http1_(http1 ? std::move(http1) : std::make_shared<PooledUpstreamClient>()),
      pool_(std::make_unique<Pool>(options)) {}

Http2UpstreamClient::~Http2UpstreamClient() = default;

http::UpstreamResult Http2UpstreamClient::send(const http::UpstreamRequest& request,
                                               const http::UpstreamSettings& settings, http::UpstreamSink& sink) {
  http::UpstreamSettings http1 = settings;
  http1.httpVersion = http::HttpVersion::Http1_1;
  std::optional<UpstreamRoute> route = needsCurl(settings) ? std::nullopt : routeOf(request.url, settings);
  if (!route) {
    // libcurl is not given prior knowledge: it could not reuse the connection.
    return http::sendUpstream(request,
                              settings.httpVersion == http::HttpVersion::Http2PriorKnowledge ? http1 : settings, sink);
  }
  const ExchangeDeadline deadline(settings.timeLimit);
  const auto overHttp1 = [&] {
    if (deadline.limited()) http1.timeLimit = deadline.left();
    return http1_->send(request, http1, sink);
  };
  // Prior knowledge cannot pass a proxy that forwards requests.
  if ((!route->tls && route->proxy) || pool_->http1Origins.contains(route->key)) return overHttp1();

  for (int attempt = 1;; ++attempt) {
    const Clock::time_point start = Clock::now();
    http::UpstreamResult result;
    bool dialer = false;
    std::shared_ptr<Connection> connection = pool_->reserve(route->key, dialer);
    Connection::State state =
        dialer ? pool_->dial(connection, *route, settings, deadline.left()) : connection->settled();
    if (state == Connection::State::http1) {
      connection->unreserve();
      return overHttp1();
    }
    if (state != Connection::State::ready && !dialer) {
      connection->unreserve();
      if (attempt < kAttempts) continue;  // that dial was another request's
      result.error = Error("http2: no connection to the server");
      return result;
    }
    if (dialer) {
      const DialResult& dialed = connection->dialed();
      result.timings.dns = dialed.phases.dns;
      result.timings.connect = dialed.phases.connect;
      result.timings.tls = dialed.phases.tls;
      if (state != Connection::State::ready) {
        result.error = deadline.passed() ? deadline.timedOut() : dialed.error ? dialed.error : connection->whyEnded();
        result.refusedAsLoop = dialed.refused;
        return result;
      }
    } else if (connection->overbooked()) {
      --attempt;  // not a failure: another connection has room
      continue;
    } else if (settings.isOwnAddress && (*settings.isOwnAddress)(connection->address().data())) {
      // Whoever dialed it was allowed there; this request may not be.
      connection->unreserve();
      result.error = Error("dial tcp " + (route->proxy ? *route->proxy : route->origin).authority() + ": refused");
      result.refusedAsLoop = true;
      return result;
    }

    auto exchange = std::make_shared<Exchange>(*connection, request, settings, *route);
    if (!connection->enlist(exchange)) {
      connection->unreserve();
      if (attempt < kAttempts) continue;
      result.error = connection->whyEnded();
      return result;
    }
    connection->post([connection, exchange] {
      nghttp2_session* session = connection->session();
      if (exchange->over()) {  // timed out before the connection came to it
        connection->streamEnded(exchange.get());
        return;
      }
      if (nghttp2_session_check_request_allowed(session) == 0) {
        connection->streamEnded(exchange.get());
        exchange->fail(Error("http2: the server is going away (GOAWAY)"), true);
        return;
      }
      nghttp2_data_provider source = http::Http2Connection::bodySource();
      const http::Http2Fields& fields = exchange->fields();
      std::int32_t id = nghttp2_submit_request(session, nullptr, fields.nva(), fields.size(),
                                               exchange->hasBody() ? &source : nullptr, exchange.get());
      if (id < 0) {
        connection->streamEnded(exchange.get());
        exchange->fail(Error(std::string("http2: ") + nghttp2_strerror(id)), true);
        return;
      }
      exchange->submitted(id);
    });
    if (exchange->hasBody()) exchange->startPump();
    http::UpstreamAnswer answer(settings, sink, result);
    exchange->deliver(answer, result, start, deadline);
    exchange->awaitPump();
    if (deadline.passed()) {
      if (result.error) result.error = deadline.timedOut();
      return result;
    }
    if (exchange->retryable() && !exchange->bodyTaken() && !result.headSeen && attempt < kAttempts) continue;
    return result;
  }
}

}  // namespace harrowbay::engine
