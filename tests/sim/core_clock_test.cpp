// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The simulator's clock: virtual by default, real on request.
#include "board.h"

#include <gtest/gtest.h>

#include <limits>

namespace zirnsim {
namespace {

// Checks the simulator's global clock, which stays still until told to advance, saturates at both
// ends and can read the machine's monotonic clock instead. Each test starts at kClockEpoch and
// leaves the virtual clock there again. The wall clock runs with the monotonic one plus a signed
// offset that clock_step_wall changes and clock_reset clears. kSecond is unsigned Nanos, used to
// compare readings; kSecondStep is a signed int64_t, so that negative steps can be passed to
// clock_step_wall.
constexpr Nanos kSecond = 1000000000;
constexpr int64_t kSecondStep = 1000000000; // a step of the wall clock, either way

class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override { clock_reset(kClockEpoch); }
    // The clock and its realtime flag are shared by every test in the process, so a test that
    // fails midway must not leave real time on for the next one.
    void TearDown() override {
        clock_set_realtime(false);
        clock_reset(kClockEpoch);
    }
};

TEST_F(ClockTest, EpochIsHalfASecondIntoTheFirstDayOf2026) {
    EXPECT_EQ(kClockEpoch / 1000000000, 1767225600U); // 2026-01-01T00:00:00Z
    EXPECT_EQ(kClockEpoch % 1000000000, 500000000U);
}

TEST_F(ClockTest, MovesOnlyWhenAdvanced) {
    EXPECT_EQ(clock_now(), kClockEpoch);
    EXPECT_EQ(clock_now(), kClockEpoch);
    clock_advance(1500);
    // Advancing by zero changes nothing, so the reading after both advances is kClockEpoch + 1500.
    clock_advance(0);
    EXPECT_EQ(clock_now(), kClockEpoch + 1500);
    clock_reset(42);
    EXPECT_EQ(clock_now(), 42U);
}

TEST_F(ClockTest, SaturatesInsteadOfWrapping) {
    // From kClockEpoch, an advance by the largest Nanos would pass the type's maximum, so the
    // reading stops at the maximum; a further advance by 1 leaves it there.
    clock_advance(std::numeric_limits<Nanos>::max());
    EXPECT_EQ(clock_now(), std::numeric_limits<Nanos>::max());
    clock_advance(1);
    EXPECT_EQ(clock_now(), std::numeric_limits<Nanos>::max());
}

TEST_F(ClockTest, RealtimeIgnoresAdvancesAndReadsTheMachinesClock) {
    clock_set_realtime(true);
    EXPECT_TRUE(clock_is_realtime());
    // The monotonic clock counts from boot: nowhere near 2026 since 1970.
    EXPECT_LT(clock_now(), kClockEpoch / 2);
    clock_set_realtime(false);
    EXPECT_FALSE(clock_is_realtime());
    clock_set_realtime(true);
    // This advance happens in real time, so the virtual time seen after switching back is still
    // kClockEpoch.
    clock_advance(kClockEpoch);
    clock_set_realtime(false);
    EXPECT_EQ(clock_now(), kClockEpoch); // the advance in real time did nothing
}

TEST_F(ClockTest, TheWallClockStepsAloneAndAResetBringsItBack) {
    EXPECT_EQ(clock_wall_now(), kClockEpoch);
    // A step of -3600 s moves only the wall reading; the monotonic reading stays put, and a 1 s
    // advance carries both readings forward. A later +7200 s step lands the wall reading at epoch
    // + 3601 s, since -3600 + 1 + 7200 = 3601.
    clock_step_wall(-3600 * kSecondStep);
    EXPECT_EQ(clock_now(), kClockEpoch) << "the monotonic clock does not step";
    EXPECT_EQ(clock_wall_now(), kClockEpoch - 3600 * kSecond);
    clock_advance(kSecond);
    EXPECT_EQ(clock_wall_now(), kClockEpoch - 3599 * kSecond) << "and runs on with it";
    clock_step_wall(7200 * kSecondStep);
    EXPECT_EQ(clock_wall_now(), kClockEpoch + 3601 * kSecond);
    clock_reset(kClockEpoch);
    EXPECT_EQ(clock_wall_now(), kClockEpoch);
}

TEST_F(ClockTest, TheWallClockStopsAtItsEnds) {
    // The smallest int64_t step and then a further -1 both clamp the wall reading at 0. After a
    // reset, the largest step, +1 and the largest advance clamp it at the largest Nanos.
    clock_step_wall(std::numeric_limits<int64_t>::min());
    clock_step_wall(-1);
    EXPECT_EQ(clock_wall_now(), 0U) << "never before 1970";
    clock_reset(kClockEpoch);
    clock_step_wall(std::numeric_limits<int64_t>::max());
    clock_step_wall(1);
    clock_advance(std::numeric_limits<Nanos>::max());
    EXPECT_EQ(clock_wall_now(), std::numeric_limits<Nanos>::max());
}

} // namespace
} // namespace zirnsim
