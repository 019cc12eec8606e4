#include "storage/local_offset.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace harrowbay::storage {
namespace {

class LocalZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void use(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZone, OffsetFollowsZoneAndDaylightSaving) {
  using namespace std::chrono;
  use("UTC0");
  EXPECT_EQ(localUtcOffsetSeconds(system_clock::now()), 0);
  use("XST-8");  // POSIX zones count westward: this is UTC+8
  EXPECT_EQ(localUtcOffsetSeconds(system_clock::now()), 8 * 3600);
  use("XST5:30");
  EXPECT_EQ(localUtcOffsetSeconds(system_clock::now()), -(5 * 3600 + 30 * 60));
  // Central Europe: +01:00 in January, +02:00 in July.
  use("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localUtcOffsetSeconds(sys_days(2024y / 1 / 15)), 3600);
  EXPECT_EQ(localUtcOffsetSeconds(sys_days(2024y / 7 / 15)), 7200);
}

}  // namespace
}  // namespace harrowbay::storage
