#include "storage/timestamp.hpp"

#include <gtest/gtest.h>

namespace harrowbay::storage {
namespace {

using namespace std::chrono;

system_clock::time_point utc(year_month_day date, hours h, minutes m, seconds s, nanoseconds ns = {}) {
  return system_clock::time_point(
      duration_cast<system_clock::duration>(sys_days(date).time_since_epoch() + h + m + s + ns));
}

constexpr int kPlus8 = 8 * 3600;
constexpr int kMinus530 = -(5 * 3600 + 30 * 60);

struct TimeCase {
  system_clock::time_point t;
  int offset;
  const char* rfc3339;
  const char* har;
};

TEST(Timestamp, Formats) {
  // 2024-05-06 07:08:09 at +08:00 is 2024-05-05 23:08:09 UTC.
  const auto base = utc(2024y / 5 / 5, 23h, 8min, 9s);
  const TimeCase cases[] = {
      {base + 123456700ns, kPlus8, "2024-05-06T07:08:09.1234567+08:00", "2024-05-06T07:08:09.123+08:00"},
      {base + 123900000ns, kPlus8, "2024-05-06T07:08:09.1239+08:00", "2024-05-06T07:08:09.123+08:00"},
      {base, kPlus8, "2024-05-06T07:08:09+08:00", "2024-05-06T07:08:09.000+08:00"},
      {base + 500ms, 0, "2024-05-05T23:08:09.5Z", "2024-05-05T23:08:09.500+00:00"},
      {base + 1ns, 0, "2024-05-05T23:08:09.000000001Z", "2024-05-05T23:08:09.000+00:00"},
      {base + 999999999ns, 0, "2024-05-05T23:08:09.999999999Z", "2024-05-05T23:08:09.999+00:00"},
      {utc(2024y / 1 / 1, 2h, 0min, 0s), kMinus530, "2023-12-31T20:30:00-05:30", "2023-12-31T20:30:00.000-05:30"},
      {utc(2024y / 2 / 28, 20h, 0min, 0s), kPlus8, "2024-02-29T04:00:00+08:00", "2024-02-29T04:00:00.000+08:00"},
      {system_clock::time_point{} - 500ms, 0, "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500+00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatRFC3339Nano(c.t, c.offset), c.rfc3339);
    EXPECT_EQ(formatHARDateTime(c.t, c.offset), c.har);
  }
}

}  // namespace
}  // namespace harrowbay::storage
