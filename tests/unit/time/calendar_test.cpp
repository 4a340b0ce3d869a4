// calendar_test.cpp - zone shifts, the system-time reference and local time.
#include <gtest/gtest.h>

#include <ostream>

#include "time.h"

// gtest uses this operator to compare dates and the one below to print them. Both stay outside the
// unnamed namespace so that argument-dependent lookup finds them next to TimeDate.
bool operator==(const TimeDate &a, const TimeDate &b) {
  return a.year == b.year && a.month == b.month && a.day == b.day && a.hour == b.hour && a.minute == b.minute &&
         a.second == b.second;
}
std::ostream &operator<<(std::ostream &os, const TimeDate &d) {
  return os << d.year << '-' << d.month << '-' << d.day << ' ' << d.hour << ':' << d.minute << ':' << d.second;
}

namespace {

// seconds is unsigned and only moves the date forward; hours is signed and can also carry it back.
struct ShiftCase {
  TimeDate src;
  uint32_t seconds;
  int32_t hours;
  TimeDate want;
};

class ShiftTest : public ::testing::TestWithParam<ShiftCase> {};

TEST_P(ShiftTest, MovesTheDate) {
  const ShiftCase &c = GetParam();
  TimeDate out = {};
  Time_AdjustForTimezone(&c.src, &out, c.seconds, c.hours);
  EXPECT_EQ(out, c.want) << "from " << c.src << " by " << c.seconds << " s, " << c.hours << " h";
  // Source and destination are now the same object, so the function must not read a field it has
  // already overwritten.
  TimeDate inPlace = c.src;
  Time_AdjustForTimezone(&inPlace, &inPlace, c.seconds, c.hours);
  EXPECT_EQ(inPlace, c.want) << "in place";
}

// The cases cross day, month and year ends in both directions. February has 29 days in 2012 and
// 2000 but 28 in 1900, a century year not divisible by 400. Seconds and hours add up: 02:15:00
// plus 3661 s is 03:16:01, and minus 3 h gives 00:16:01 on the same day, while 01:15:00 ends at
// 23:16:01 the day before.
INSTANTIATE_TEST_SUITE_P(Calendar, ShiftTest,
                         ::testing::Values(ShiftCase{{2013, 12, 31, 23, 30, 0}, 0, 1, {2014, 1, 1, 0, 30, 0}},
                                           ShiftCase{{2013, 1, 1, 0, 30, 0}, 0, -1, {2012, 12, 31, 23, 30, 0}},
                                           ShiftCase{{2012, 3, 1, 0, 30, 0}, 0, -1, {2012, 2, 29, 23, 30, 0}},
                                           ShiftCase{{2012, 2, 1, 0, 30, 0}, 0, -1, {2012, 1, 31, 23, 30, 0}},
                                           ShiftCase{{2012, 2, 28, 23, 30, 0}, 0, 1, {2012, 2, 29, 0, 30, 0}},
                                           ShiftCase{{1900, 2, 28, 23, 0, 0}, 0, 1, {1900, 3, 1, 0, 0, 0}},
                                           ShiftCase{{2000, 2, 28, 23, 0, 0}, 0, 1, {2000, 2, 29, 0, 0, 0}},
                                           // Further cases around the same carries.
                                           ShiftCase{{2013, 3, 1, 0, 30, 0}, 0, -1, {2013, 2, 28, 23, 30, 0}},
                                           ShiftCase{{2012, 2, 29, 23, 30, 0}, 0, 1, {2012, 3, 1, 0, 30, 0}},
                                           ShiftCase{{2013, 6, 15, 10, 59, 59}, 1, 0, {2013, 6, 15, 11, 0, 0}},
                                           ShiftCase{{2013, 6, 15, 12, 0, 0}, 0, -24, {2013, 6, 14, 12, 0, 0}},
                                           ShiftCase{{2013, 6, 30, 12, 0, 0}, 2 * 86400, 0, {2013, 7, 2, 12, 0, 0}},
                                           ShiftCase{{2013, 12, 31, 23, 59, 30}, 45, 0, {2014, 1, 1, 0, 0, 15}},
                                           ShiftCase{{2013, 7, 10, 2, 15, 0}, 3600 + 61, -3, {2013, 7, 10, 0, 16, 1}},
                                           ShiftCase{{2013, 7, 10, 1, 15, 0}, 3600 + 61, -3, {2013, 7, 9, 23, 16, 1}},
                                           // A month outside 1..12 has no length: passed on unchanged.
                                           ShiftCase{{2013, 13, 5, 1, 2, 3}, 0, 1, {2013, 13, 5, 1, 2, 3}},
                                           ShiftCase{{2013, 0, 5, 1, 2, 3}, 0, -1, {2013, 0, 5, 1, 2, 3}}));

class SysTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TimeSyncSt = {};
    // A start other than 0 shows that the sync stores the counter's value.
    TimeSys1CpsUD = 500;
  }
  void TearDown() override {
    TimeSyncSt = {};
    TimeSys1CpsUD = 0;
  }
};

struct SyncCase {
  int32_t zone;
  uint32_t dst;
  TimeDate ref;  // the reference the sync keeps
};

TEST_F(SysTimeTest, LocalTimeStartsAtTheSyncAndRunsWithTheSeconds) {
  const TimeDate local = {2013, 6, 15, 12, 0, 0};
  // The reference is the local time plus zone minus dst, in hours: zone 2 with dst 1 gives 12 + 2
  // - 1 = 13, and zone 13 passes midnight to 01:00 on the 16th.
  const SyncCase cases[] = {
      {2, 1, {2013, 6, 15, 13, 0, 0}}, {2, 0, {2013, 6, 15, 14, 0, 0}}, {-5, 0, {2013, 6, 15, 7, 0, 0}},
      {-5, 1, {2013, 6, 15, 6, 0, 0}}, {0, 0, {2013, 6, 15, 12, 0, 0}}, {13, 0, {2013, 6, 16, 1, 0, 0}},
  };
  for (const SyncCase &c : cases) {
    SCOPED_TRACE(::testing::Message() << "zone " << c.zone << " dst " << c.dst);
    // The previous round moved the counter on, so each case sets it back.
    TimeSys1CpsUD = 500;
    // A value other than 0, so that the check below proves the sync cleared it.
    TimeSyncSt.spare = 99;
    Time_SysTimeSync(&local, c.zone, c.dst);
    EXPECT_EQ(TimeSyncSt.ref, c.ref);
    EXPECT_EQ(TimeSyncSt.zone, c.zone);
    EXPECT_EQ(TimeSyncSt.dst, c.dst);
    EXPECT_EQ(TimeSyncSt.syncSecs, 500u);
    EXPECT_EQ(TimeSyncSt.spare, 0u);

    TimeDate now = {};
    Time_SysTimeLocal(&now);
    // With no seconds elapsed, the zone and dst shift must cancel out exactly.
    EXPECT_EQ(now, local);
    TimeSys1CpsUD += 90;
    Time_SysTimeLocal(&now);
    // The outer parentheses keep the macro from splitting the braces at their commas.
    EXPECT_EQ(now, (TimeDate{2013, 6, 15, 12, 1, 30}));
    // Now 43290 seconds past the sync, which takes 12:00:00 to 00:01:30 on the next day.
    TimeSys1CpsUD += 12 * 3600;
    Time_SysTimeLocal(&now);
    EXPECT_EQ(now, (TimeDate{2013, 6, 16, 0, 1, 30}));
  }
}

TEST_F(SysTimeTest, LocalTimeAcrossTheSecondsCounterWrap) {
  const TimeDate local = {2013, 12, 31, 23, 59, 30};
  // 16 steps before the wrap, so adding 45 leaves the counter at 29. Unsigned subtraction of the
  // sync value still gives 45, and 23:59:30 becomes 00:00:15 in the new year.
  TimeSys1CpsUD = 0xFFFFFFF0u;
  Time_SysTimeSync(&local, 1, 0);
  TimeSys1CpsUD += 45;  // wraps
  TimeDate now = {};
  Time_SysTimeLocal(&now);
  EXPECT_EQ(now, (TimeDate{2014, 1, 1, 0, 0, 15}));
}

TEST(TimeDaysInMonthTest, December_ThenJanuaryToDecember) {
  // Entry 0 repeats December, so the month before January can be looked up as month - 1. February
  // is 28 here; the leap day is not part of the table.
  const uint8_t want[13] = {31, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int m = 0; m < 13; m++) EXPECT_EQ(TimeDaysInMonth[m], want[m]) << "entry " << m;
}

}  // namespace
