#pragma once
// What a call that can fail gives back: its value, or the Error that kept it from making one.
// A call that makes nothing returns the Error alone, unset on success. These two are the only
// shapes a failure takes across our own interfaces: no Error out-parameters, no pairs, no
// exceptions.
#include <optional>
#include <utility>

#include "base/error.hpp"

namespace harrowbay {

template <typename T>
class [[nodiscard]] Result {
 public:
  // Implicit both ways, so that `return value;` and `return Error("...");` read as they should.
  Result(T value) : value_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  // `error` is set: a failure always says what failed.
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return value_.has_value(); }
  // Unset when ok().
  const Error& error() const { return error_; }

  // Only when ok().
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }
  T&& operator*() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace harrowbay
