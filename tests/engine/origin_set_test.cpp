#include "engine/origin_set.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harrowbay::engine {
namespace {

std::string origin(std::size_t n) { return "https://host" + std::to_string(n) + ":443"; }

TEST(OriginSet, RemembersUpToItsBoundForgettingTheOldestFirst) {
  OriginSet set;
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(set.contains(origin(0)));
  for (std::size_t n = 0; n < OriginSet::kMax; ++n) set.add(origin(n));
  set.add(origin(0));  // known already: neither added again nor made younger
  EXPECT_FALSE(set.empty());
  set.add(origin(OriginSet::kMax));
  EXPECT_FALSE(set.contains(origin(0)));
  EXPECT_TRUE(set.contains(origin(1)));
  EXPECT_TRUE(set.contains(origin(OriginSet::kMax)));
}

}  // namespace
}  // namespace harrowbay::engine
