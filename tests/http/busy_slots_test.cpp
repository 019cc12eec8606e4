#include "http/busy_slots.hpp"

#include <gtest/gtest.h>

#include <string>

namespace harrowbay::http {
namespace {

// A bound of 3 with 1 kept for this machine's clients: who starts at once, who waits, and who
// starts as slots come back.
TEST(BusySlots, WaitersStartInOrderAsSlotsFreeAndTheLocalReserveHolds) {
  BusySlots slots(3, 1);
  std::string started;
  auto take = [&](char name, bool local) { slots.take(local, [&started, name] { started += name; }); };
  take('a', false);
  take('b', false);
  take('c', false);  // remote peers may not take the local slot
  take('d', true);
  take('f', false);
  take('e', true);  // the bound itself
  EXPECT_EQ(started, "abd");

  slots.give(false);  // a: c was first in line
  EXPECT_EQ(started, "abdc");
  slots.give(true);  // d: f, first in line, cannot take the reserved slot; e, behind it, can
  EXPECT_EQ(started, "abdce");
  slots.give(false);  // b
  EXPECT_EQ(started, "abdcef");
}

TEST(BusySlots, NoBoundStartsEveryone) {
  BusySlots slots(0, 0);
  int started = 0;
  for (int i = 0; i < 1000; ++i) slots.take(false, [&] { ++started; });
  EXPECT_EQ(started, 1000);
}

}  // namespace
}  // namespace harrowbay::http
