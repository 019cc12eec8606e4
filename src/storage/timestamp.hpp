#pragma once
// Wall-clock times as the console and HAR files write them. The zone is passed in as an
// offset from UTC so that any zone can be written (and tested) on any machine.
#include <chrono>
#include <string>

namespace harrowbay::storage {

// 2024-05-06T07:08:09.1234567+08:00: fraction up to nine digits without trailing zeros
// (none when zero), "Z" for a zero offset.
std::string formatRFC3339Nano(std::chrono::system_clock::time_point t, int utcOffsetSeconds);

// 2024-05-06T07:08:09.123+08:00: exactly three fraction digits, cut rather than rounded,
// and a numeric offset also for UTC.
std::string formatHARDateTime(std::chrono::system_clock::time_point t, int utcOffsetSeconds);

}  // namespace harrowbay::storage
