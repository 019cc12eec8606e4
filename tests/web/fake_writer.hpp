#pragma once
// In-process doubles for calling console handlers: a response writer that records what a
// handler sends, and requests built from a method and a target.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "http/http.hpp"

namespace harrowbay::web::testing {

class FakeWriter : public http::ResponseWriter {
 public:
  http::Headers& header() override { return pending_; }
  http::Headers& trailer() override { return trailer_; }
  void writeHeader(int status) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (status_ != 0) return;
    status_ = status;
    sent_ = pending_;
  }
  bool write(std::string_view data) override {
    if (status() == 0) writeHeader(200);
    std::unique_lock<std::mutex> lock(mu_);
    ++writers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !stalled_; });
    --writers_;
    body_.append(data);
    changed_.notify_all();
    return !gone;
  }
  bool flush() override {
    std::lock_guard<std::mutex> lock(mu_);
    ++flushes_;
    return !gone;
  }
  std::unique_ptr<http::Conn> hijack(std::string&) override { return nullptr; }
  bool clientGone() override { return gone; }

  int status() const {
    std::lock_guard<std::mutex> lock(mu_);
    return status_;
  }
  std::string body() const {
    std::lock_guard<std::mutex> lock(mu_);
    return body_;
  }
  // The headers as they went out with the status.
  std::string sentHeader(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.get(name);
  }
  bool sentHas(std::string_view name) const {
    std::lock_guard<std::mutex> lock(mu_);
    return sent_.has(name);
  }
  int flushes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return flushes_;
  }
  // A stalled writer holds every write until resume(), like a client that does not read.
  void stall() {
    std::lock_guard<std::mutex> lock(mu_);
    stalled_ = true;
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mu_);
    stalled_ = false;
    changed_.notify_all();
  }
  // Waits until a write is held by stall().
  void waitForStalledWrite() {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return writers_ > 0; });
  }
  // Waits until the body holds at least `size` bytes or a few seconds have passed.
  std::string waitForBody(std::size_t size) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return body_.size() >= size; });
    return body_;
  }

  std::atomic<bool> gone{false};

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  http::Headers pending_;
  http::Headers trailer_;
  http::Headers sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  bool stalled_ = false;
  int writers_ = 0;
};

inline http::Request makeRequest(std::string method, std::string target, std::string body = {}) {
  http::Request req;
  req.method = std::move(method);
  req.target = target;
  req.url = http::parseUrl(target).value();
  req.host = "localhost:8080";
  req.body = http::bodyFromString(std::move(body));
  return req;
}

}  // namespace harrowbay::web::testing
