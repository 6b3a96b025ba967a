// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The chaos board: every register read answers what a seeded generator
// chooses (fresh values, values stuck for up to four million reads, failing
// reads). Whatever the board answers, a full update must end, with an exit
// code of the update run, and none of its waits may outlast the engine's
// longest time limit.
#include "reliability/support.h"

#include <gmock/gmock.h>

namespace {

using reliability::UpdateWorkspace;

struct ChaosCase {
    const char *kind;
    uint64_t seed;
};

// gtest names a case by this (not by its bytes) in test lists.
void PrintTo(const ChaosCase &c, std::ostream *os) {
    *os << c.kind << ", seed " << c.seed;
}

class ChaosBoard : public ::testing::TestWithParam<ChaosCase> {};

TEST_P(ChaosBoard, UpdateEndsWithinTheEngineLimits) {
    const reliability::BoardKind &kind = reliability::board_kind(GetParam().kind);
    UpdateWorkspace bench(kind);
    bench.make_board({{"chaos_seed", std::to_string(GetParam().seed)}});
    const e2e::RunResult r = bench.update();
    // Not a crash (128 + a signal), not a usage error: the board type and
    // module ids are no register reads, so the run gets to the update.
    EXPECT_THAT(r.exitCode, ::testing::AnyOf(0, 4)) << r;
    const reliability::TraceSummary trace = bench.trace_summary();
    EXPECT_GT(trace.requests, 0U);
    EXPECT_LE(trace.longestWait, reliability::wait_limit(kind.engine))
        << "a wait of " << reliability::seconds_text(trace.longestWait) << " s";
}

std::vector<ChaosCase> chaos_cases() {
    std::vector<ChaosCase> cases;
    for (const char *kind : {"korvel_10k10_chip", "korvel_10k20_sector", "lundra_b", "pellan"}) {
        for (uint64_t seed = 1; seed <= 8; ++seed) {
            cases.push_back({kind, seed});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChaosBoard, ::testing::ValuesIn(chaos_cases()),
                         [](const ::testing::TestParamInfo<ChaosCase> &info) {
                             return std::string(info.param.kind) + "_seed" +
                                    std::to_string(info.param.seed);
                         });

} // namespace
