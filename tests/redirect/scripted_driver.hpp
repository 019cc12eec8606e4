#pragma once
// An in-memory packet driver: the test queues packets for Recv and reads what
// the redirector sent back.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "redirect/packet_driver.hpp"

namespace harrowbay::redirect::testing {

struct DriverScript {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::vector<std::uint8_t>> incoming;
  std::vector<std::vector<std::uint8_t>> sent;
  int recvFailures = 0;  // the next N receives fail
  int sendFailures = 0;  // the next N sends fail (the packet is not recorded)
  bool shutdown = false;

  Error loadError;
  Error openError;
  std::string loadedPath;
  bool unloaded = false;
  std::string filter;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> params;
  bool closed = false;

  void push(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mu);
    incoming.push_back(std::move(packet));
    cv.notify_all();
  }

  // Waits (bounded, so a broken engine fails instead of hanging) until `count`
  // packets have been sent; returns whether they were.
  bool waitSent(std::size_t count) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent.size() >= count; });
  }

  std::vector<std::uint8_t> sentAt(std::size_t i) {
    std::lock_guard lock(mu);
    return sent.at(i);
  }
};

class ScriptedDriver final : public PacketDriver {
 public:
  explicit ScriptedDriver(std::shared_ptr<DriverScript> s) : s_(std::move(s)) {}

  Error Load(const std::string& path) override {
    std::lock_guard lock(s_->mu);
    s_->loadedPath = path;
    return s_->loadError;
  }
  void Unload() override {
    std::lock_guard lock(s_->mu);
    s_->unloaded = true;
  }
  Result<DivertHandle> Open(std::string_view filter, std::uint32_t, std::int16_t, std::uint64_t) override {
    std::lock_guard lock(s_->mu);
    s_->filter = filter;
    if (s_->openError) return s_->openError;
    return DivertHandle{7};
  }
  Result<std::uint32_t> Recv(DivertHandle, std::span<std::uint8_t> packet, WindivertAddress&) override {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return s_->shutdown || s_->recvFailures > 0 || !s_->incoming.empty(); });
    if (s_->shutdown) return Error("shut down");
    if (s_->recvFailures > 0) {
      --s_->recvFailures;
      return Error("receive failed");
    }
    auto next = std::move(s_->incoming.front());
    s_->incoming.pop_front();
    std::copy(next.begin(), next.end(), packet.begin());
    return static_cast<std::uint32_t>(next.size());
  }
  Error Send(DivertHandle, std::span<const std::uint8_t> packet, const WindivertAddress&) override {
    std::lock_guard lock(s_->mu);
    if (s_->sendFailures > 0) {
      --s_->sendFailures;
      s_->cv.notify_all();
      return Error("send failed");
    }
    s_->sent.emplace_back(packet.begin(), packet.end());
    s_->cv.notify_all();
    return Error();
  }
  Error SetParam(DivertHandle, std::uint32_t param, std::uint64_t value) override {
    std::lock_guard lock(s_->mu);
    s_->params.emplace_back(param, value);
    return Error();
  }
  void Shutdown(DivertHandle) override {
    std::lock_guard lock(s_->mu);
    s_->shutdown = true;
    s_->cv.notify_all();
  }
  void Close(DivertHandle) override {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
  }

 private:
  std::shared_ptr<DriverScript> s_;
};

}  // namespace harrowbay::redirect::testing
