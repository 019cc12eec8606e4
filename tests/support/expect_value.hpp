#pragma once
// Test code that needs what a call made, and fails the test with the call's reason when it made
// nothing.
#include <gtest/gtest.h>

#include <utility>

#include "base/result.hpp"

namespace harrowbay::testing {

// The value made, or an empty one after a failed expectation that says what failed.
template <typename T>
T expectValue(Result<T> made) {
  EXPECT_TRUE(made.ok()) << made.error().text();
  return made.ok() ? *std::move(made) : T();
}

}  // namespace harrowbay::testing
