#include "storage/timestamp.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace harrowbay::storage {

namespace {

using namespace std::chrono;

struct CivilTime {
  year_month_day date;
  hh_mm_ss<nanoseconds> time;
};

CivilTime toCivil(system_clock::time_point t, int utcOffsetSeconds) {
  const auto local = time_point_cast<nanoseconds>(t) + seconds(utcOffsetSeconds);
  const auto day = floor<days>(local);
  return {year_month_day(day), hh_mm_ss<nanoseconds>(local - day)};
}

void appendDateTime(std::string& out, const CivilTime& c) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(c.date.year()),
                 static_cast<unsigned>(c.date.month()), static_cast<unsigned>(c.date.day()), c.time.hours().count(),
                 c.time.minutes().count(), c.time.seconds().count());
}

// Offsets are written in whole minutes, as RFC 3339 allows no seconds there.
void appendNumericOffset(std::string& out, int utcOffsetSeconds) {
  int minutes = utcOffsetSeconds / 60;
  char sign = '+';
  if (minutes < 0) {
    sign = '-';
    minutes = -minutes;
  }
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, minutes / 60, minutes % 60);
}

}  // namespace

std::string formatRFC3339Nano(system_clock::time_point t, int utcOffsetSeconds) {
  const CivilTime c = toCivil(t, utcOffsetSeconds);
  std::string out;
  appendDateTime(out, c);
  std::int64_t fraction = c.time.subseconds().count();
  if (fraction != 0) {
    int digits = 9;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    fmt::format_to(std::back_inserter(out), ".{:0{}}", fraction, digits);
  }
  if (utcOffsetSeconds == 0) {
    out.push_back('Z');
  } else {
    appendNumericOffset(out, utcOffsetSeconds);
  }
  return out;
}

std::string formatHARDateTime(system_clock::time_point t, int utcOffsetSeconds) {
  const CivilTime c = toCivil(t, utcOffsetSeconds);
  std::string out;
  appendDateTime(out, c);
  fmt::format_to(std::back_inserter(out), ".{:03}", c.time.subseconds().count() / 1'000'000);
  appendNumericOffset(out, utcOffsetSeconds);
  return out;
}

}  // namespace harrowbay::storage
