#include "base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace harrowbay {
namespace {

Result<std::unique_ptr<int>> made(bool fail) {
  if (fail) return Error("make: no room");
  return std::make_unique<int>(7);
}

TEST(Result, HoldsTheValueOrTheErrorThatKeptItFromBeingMade) {
  Result<std::unique_ptr<int>> good = made(false);
  ASSERT_TRUE(good.ok());
  EXPECT_FALSE(good.error());
  std::unique_ptr<int> value = *std::move(good);  // a move-only value is taken out whole
  EXPECT_EQ(*value, 7);

  Result<std::unique_ptr<int>> bad = made(true);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "make: no room");
}

}  // namespace
}  // namespace harrowbay
