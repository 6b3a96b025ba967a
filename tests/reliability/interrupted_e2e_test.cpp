// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Interrupted updates: the tool killed (SIGKILL) at several points of an
// update, as by a power cut or an operator's kill. The board keeps what it
// was given up to that request; its rack stays readable, the board can
// still be shown, and a second full update brings it back to a good
// configuration.
#include "reliability/support.h"

#include <array>
#include <string>
#include <tuple>

namespace {

using reliability::UpdateWorkspace;

constexpr int kKilled = 128 + 9; // the harness's exit code for SIGKILL

// Where the kill falls: a share of the healthy run's requests (in the erase,
// in the middle of the images), or (0) three requests before its end, in
// the reload. Each point is a case of its own, on a fresh board.
struct KillPoint {
    const char *name;
    double share;
};
constexpr std::array<KillPoint, 3> kKillPoints = {{
    {"in_the_erase", 0.02},
    {"in_the_images", 0.6},
    {"in_the_reload", 0},
}};

using KindAndPoint = std::tuple<const char *, KillPoint>;

class InterruptedUpdate : public ::testing::TestWithParam<KindAndPoint> {};

TEST_P(InterruptedUpdate, BoardRecoversWithASecondUpdate) {
    const auto &[kind, point] = GetParam();
    const reliability::BoardKind &board = reliability::board_kind(kind);
    const uint64_t requests = reliability::healthy_run(board).requests;
    ASSERT_GT(requests, 3U);
    UpdateWorkspace bench(board);

    const auto killAfter = point.share > 0
                               ? static_cast<uint64_t>(static_cast<double>(requests) * point.share)
                               : requests - 3;
    SCOPED_TRACE("killed after " + std::to_string(killAfter) + " of " + std::to_string(requests) +
                 " requests");
    bench.make_board({{"kill_after", std::to_string(killAfter)}});
    const e2e::RunResult killed = bench.update();
    ASSERT_EQ(killed.exitCode, kKilled) << killed;
    EXPECT_EQ(bench.trace_summary().requests, killAfter)
        << "the trace holds every request made before the kill";

    // The rack is readable as it was left, and the board answers.
    EXPECT_NO_THROW(zirnsim::Rack rack(bench.workspace.rack_dir()));
    bench.set_faults({});
    const e2e::RunResult shown = bench.display();
    EXPECT_EQ(shown.exitCode, 0) << shown;
    EXPECT_EQ(shown.out.rfind("Board with index 0 selected.\nBoard 0 is a ", 0), 0U) << shown;

    const e2e::RunResult again = bench.update(false);
    EXPECT_EQ(again.exitCode, 0) << again;
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_EQ(bench.module_ids(), UpdateWorkspace::new_module_ids());
}

// Each board type once. Under AddressSanitizer the long updates (a LUNDRA
// update is some five million requests, a 10K20 sector erase one million)
// take twice as long as without, two of them per case: the sanitizer
// build kills the short ones, the plain build all.
#ifdef ZIRN_SANITIZED_BUILD
const auto kKinds = ::testing::Values("korvel_10k10_chip", "pellan");
#else
const auto kKinds =
    ::testing::Values("korvel_10k10_chip", "korvel_10k20_sector", "lundra_b", "pellan");
#endif

INSTANTIATE_TEST_SUITE_P(Boards, InterruptedUpdate,
                         ::testing::Combine(kKinds, ::testing::ValuesIn(kKillPoints)),
                         [](const ::testing::TestParamInfo<KindAndPoint> &info) {
                             return std::string(std::get<0>(info.param)) + "__killed_" +
                                    std::get<1>(info.param).name;
                         });

} // namespace
