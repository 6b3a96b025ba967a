// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// KORVEL's polls read the wall clock in whole seconds: a step back of that
// clock during a stuck erase ends the poll by its monotonic bound, 11 s
// after it began, not an hour later. End to end, on the virtual clock, with
// the figures of the end record.
#include "reliability/support.h"
#include "zirn.h"

#include <regex>

namespace {

using reliability::UpdateWorkspace;

// The value of `key=` in the last end record of the rack's log; -1 without.
long end_figure(const UpdateWorkspace &bench, const std::string &key) {
    long value = -1;
    const std::regex field("(^| )" + key + "=([0-9]+)");
    for (const auto &line : bench.workspace.audit_log()) {
        std::smatch match;
        if (line.message.rfind("event=end ", 0) == 0 &&
            std::regex_search(line.message, match, field)) {
            value = std::stol(match[2]);
        }
    }
    return value;
}

struct WallStepCase {
    const char *kind;
    long longestEraseMs; // the erase until it gave up
};
void PrintTo(const WallStepCase &c, std::ostream *os) {
    *os << c.kind;
}

class WallClockBack : public ::testing::TestWithParam<WallStepCase> {};

TEST_P(WallClockBack, EndsAStuckErasePollAfterElevenSeconds) {
    const WallStepCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    // Request 1000 of the run comes in the first poll of the erase.
    bench.make_board({{"stuck", "1"}, {"wall_step", "-3600"}, {"wall_step_after", "1000"}});
    const e2e::RunResult run = bench.update(false);
    EXPECT_EQ(run.exitCode, 4) << run;
    // The stretched poll gave up at 11 s on the monotonic clock; every
    // other one at the tenth step of the wall clock, 9 to 10 s.
    const long slowest = end_figure(bench, "slowest_wait_ms");
    EXPECT_GE(slowest, 11000);
    EXPECT_LE(slowest, 11010);
    const long erase = end_figure(bench, "erase_ms");
    EXPECT_GE(erase, 11000);
    EXPECT_LE(erase, c.longestEraseMs);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WallClockBack,
                         // Chip erase: the stretched poll and the eight-sector poll. Sector by
                         // sector: the stretched poll and four more of the first sector.
                         ::testing::Values(WallStepCase{"korvel_10k20_chip", 11010 + 10000},
                                           WallStepCase{"korvel_10k10_sector", 11010 + 4 * 10000}),
                         [](const ::testing::TestParamInfo<WallStepCase> &info) {
                             return std::string(info.param.kind);
                         });

} // namespace
