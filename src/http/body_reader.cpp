#include <algorithm>
#include <cstring>

#include "http/http.hpp"

namespace harrowbay::http {

namespace {

class StringBody final : public BodyReader {
 public:
  explicit StringBody(std::string bytes) : bytes_(std::move(bytes)) {}

  Result<std::size_t> read(char* buf, std::size_t n) override {
    std::size_t take = std::min(n, bytes_.size() - offset_);
    std::memcpy(buf, bytes_.data() + offset_, take);
    offset_ += take;
    return take;
  }

 private:
  std::string bytes_;
  std::size_t offset_ = 0;
};

}  // namespace

std::unique_ptr<BodyReader> bodyFromString(std::string bytes) { return std::make_unique<StringBody>(std::move(bytes)); }

}  // namespace harrowbay::http
