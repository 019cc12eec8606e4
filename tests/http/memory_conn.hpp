#pragma once
// A Conn over bytes in memory: reads hand out the input a few bytes at a time, writes
// collect into `output`, so whole exchanges can be checked byte for byte.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "http/http.hpp"

namespace harrowbay::http {

struct MemoryConnState {
  std::string output;
  bool closed = false;
};

class MemoryConn final : public Conn {
 public:
  MemoryConn(std::string input, std::size_t chunk, std::shared_ptr<MemoryConnState> state)
      : input_(std::move(input)), chunk_(chunk), state_(std::move(state)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t take = std::min({n, chunk_, input_.size() - offset_});
    std::memcpy(buf, input_.data() + offset_, take);
    offset_ += take;
    return take;
  }
  Error writeAll(std::string_view data) override {
    state_->output.append(data);
    return {};
  }
  void closeWrite() override {}
  void close() override { state_->closed = true; }
  std::string remoteAddr() const override { return "192.0.2.7:4321"; }
  std::string localAddr() const override { return "192.0.2.1:80"; }
  void setReadTimeout(std::chrono::milliseconds) override {}
  intptr_t nativeHandle() const override { return -1; }

 private:
  std::string input_;
  std::size_t offset_ = 0;
  std::size_t chunk_;
  std::shared_ptr<MemoryConnState> state_;
};

}  // namespace harrowbay::http
