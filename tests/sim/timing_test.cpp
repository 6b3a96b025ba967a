// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The simulator's timing options: which column of the parts table an
// operation takes, and what the factor slows.
#include "parts.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using zirnsim::Nanos;
using zirnsim::Settings;
using zirnsim::parts::duration;
using zirnsim::parts::Operation;
using zirnsim::parts::timing_of;

constexpr Nanos kMs = 1000000;
constexpr Nanos kS = 1000 * kMs;

struct TimingCase {
    const char *name;
    std::map<std::string, std::string> options;
    Nanos chipErase; // LUNDRA's chip erase
    Nanos wordProgram;
    Nanos moduleReload;
};

class SimTiming : public ::testing::TestWithParam<TimingCase> {};

TEST_P(SimTiming, TakesTheColumnAndTheFactorItsOptionsName) {
    const Settings settings{GetParam().options, {}};
    const auto timing = timing_of(settings);
    EXPECT_EQ(duration(Operation::LundraChipErase, timing), GetParam().chipErase);
    EXPECT_EQ(duration(Operation::LundraWordProgram, timing), GetParam().wordProgram);
    EXPECT_EQ(duration(Operation::LundraModuleReload, timing), GetParam().moduleReload);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SimTiming,
    ::testing::Values(
        TimingCase{"none", {}, 25 * kS, 22000, 520 * kMs},
        TimingCase{"typical", {{"timing", "typical"}}, 25 * kS, 22000, 520 * kMs},
        // 29LV160 class: 35 sectors of 15 s and the chip programming of
        // 36 s; two word programs of 360 us; four FPGAs of 260 ms.
        TimingCase{"max", {{"timing", "max"}}, 561 * kS, 720000, 1040 * kMs},
        TimingCase{"max_times_3",
                   {{"timing", "max"}, {"timing_factor", "3"}},
                   3 * 561 * kS,
                   3 * 720000,
                   3 * 1040 * kMs},
        TimingCase{"typical_times_2", {{"timing_factor", "2"}}, 50 * kS, 44000, 1040 * kMs},
        TimingCase{"erase_only",
                   {{"timing", "max"}, {"timing_factor", "4"}, {"timing_factor_on", "erase"}},
                   4 * 561 * kS,
                   720000,
                   1040 * kMs},
        TimingCase{"program_and_load",
                   {{"timing_factor", "10"}, {"timing_factor_on", "program,load"}},
                   25 * kS,
                   220000,
                   5200 * kMs}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(SimTiming, NoSettingsMeansTypicalTimes) {
    EXPECT_EQ(duration(Operation::EpcsSectorErase, timing_of(zirnsim::no_settings())), 2 * kS);
}

} // namespace
