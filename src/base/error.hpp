#pragma once
// Failures travel as values: "short context: cause", with the cause kept.
#include <memory>
#include <string>
#include <utility>

namespace harrowbay {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

  // Wrap `cause` under `context`: text becomes "context: cause".
  static Error wrap(std::string context, const Error& cause) {
    Error e(context + ": " + cause.text());
    e.cause_ = std::make_shared<Error>(cause);
    return e;
  }

  explicit operator bool() const { return set_; }
  const std::string& text() const { return text_; }
  // The wrapped error, or nullptr for a root cause.
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  bool set_ = false;
  std::shared_ptr<Error> cause_;
};

}  // namespace harrowbay
