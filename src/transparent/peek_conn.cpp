#include "transparent/peek_conn.hpp"

#include <algorithm>
#include <cstring>

namespace harrowbay::transparent {

peekConn::peekConn(std::unique_ptr<http::Conn> inner, std::string peeked)
    : inner_(std::move(inner)), peeked_(std::move(peeked)), done_(peeked_.empty()) {}

Result<std::size_t> peekConn::read(char* buf, std::size_t n) {
  if (done_) return inner_->read(buf, n);
  std::size_t take = std::min(n, peeked_.size() - next_);
  std::memcpy(buf, peeked_.data() + next_, take);
  next_ += take;
  if (next_ == peeked_.size()) {
    done_ = true;
    std::string().swap(peeked_);
  }
  return take;
}

}  // namespace harrowbay::transparent
