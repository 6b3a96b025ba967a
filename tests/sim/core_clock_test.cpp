// The simulator's clock: virtual by default, real on request.
#include "board.h"

#include <gtest/gtest.h>

#include <limits>

namespace zirnsim {
namespace {

class ClockTest : public ::testing::Test {
  protected:
    void SetUp() override { clock_reset(kClockEpoch); }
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
    clock_advance(0);
    EXPECT_EQ(clock_now(), kClockEpoch + 1500);
    clock_reset(42);
    EXPECT_EQ(clock_now(), 42U);
}

TEST_F(ClockTest, SaturatesInsteadOfWrapping) {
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
    clock_advance(kClockEpoch);
    clock_set_realtime(false);
    EXPECT_EQ(clock_now(), kClockEpoch); // the advance in real time did nothing
}

} // namespace
} // namespace zirnsim
