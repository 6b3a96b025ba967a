// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// A flash that wears out, update by update, on every board kind: the board
// first updates healthy, then each update's erase takes 5 %, 10 % or 20 %
// longer than the last (compounding, the simulator's wear factor set anew
// before each update, on the virtual clock) until an update fails. The wear
// warning must come while the board still updates, with updates to spare:
// on update k at the latest two before the first one that fails, and never
// on the healthy updates before the wear.
#include "reliability/support.h"

#include <cmath>
#include <cstdio>

namespace {

using reliability::UpdateWorkspace;

constexpr const char *kWearWarning = "may be wearing out; plan to replace the board.\n";
// Healthy updates before the wear begins: enough for the baseline (three)
// and for the trend (five).
constexpr int kHealthyUpdates = 5;
// No board kind lasts this long at 5 % a update (KORVEL's small sectors,
// the longest, fail after some 130).
constexpr int kWornUpdatesMax = 400;
// Small images with -F keep each update short; the erase, which wears, is
// the whole flash's or the whole EPCS sector's whatever the image size.
constexpr size_t kImageBytes = 1024;

struct PaceCase {
    const char *kind;
    int percent;
};

// The board's options with its wear factor for the `worn`th worn update.
reliability::Map worn_options(const reliability::BoardKind &kind, int percent, int worn) {
    reliability::Map options = kind.options;
    const double factor = std::pow(1.0 + percent / 100.0, worn);
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", factor);
    options["wear"] = text;
    return options;
}

bool warned(const e2e::RunResult &run) {
    return run.err.find(kWearWarning) != std::string::npos;
}

class WearPace : public ::testing::TestWithParam<PaceCase> {};

TEST_P(WearPace, FirstWarningComesTwoUpdatesBeforeTheFirstFailure) {
    const PaceCase &c = GetParam();
    const reliability::BoardKind &kind = reliability::board_kind(c.kind);
    UpdateWorkspace bench(kind, kImageBytes, true);
    bench.make_board();
    for (int healthy = 1; healthy <= kHealthyUpdates; ++healthy) {
        const e2e::RunResult run = bench.update(false);
        ASSERT_EQ(run.exitCode, 0) << run;
        ASSERT_FALSE(warned(run)) << "healthy update " << healthy << ": " << run;
    }
    int firstWarning = 0;
    int firstFailure = 0;
    e2e::RunResult failed;
    for (int worn = 1; worn <= kWornUpdatesMax && firstFailure == 0; ++worn) {
        zirnsim::Rack(bench.workspace.rack_dir())
            .set_settings(0, worn_options(kind, c.percent, worn), {});
        const e2e::RunResult run = bench.update(false);
        if (firstWarning == 0 && warned(run)) {
            firstWarning = worn;
        }
        if (run.exitCode != 0) {
            firstFailure = worn;
            failed = run;
        }
    }
    std::printf("%s at %d %% a update: first warning on worn update %d, first failure on worn "
                "update %d\n",
                c.kind, c.percent, firstWarning, firstFailure);
    RecordProperty("first_warning", firstWarning);
    RecordProperty("first_failure", firstFailure);
    ASSERT_GT(firstFailure, 0) << "the board never failed";
    ASSERT_GT(firstWarning, 0) << "no warning before the failure: " << failed;
    EXPECT_GE(firstFailure, firstWarning + 2);
    // The failed update warns too, after its closing line.
    EXPECT_TRUE(failed.err.ends_with(kWearWarning)) << failed;
}

std::vector<PaceCase> pace_cases() {
    std::vector<PaceCase> cases;
    for (const auto &variant : variants::kBoardVariants) {
        for (const int percent : {5, 10, 20}) {
            cases.push_back({variant.name, percent});
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryBoardKind, WearPace, ::testing::ValuesIn(pace_cases()),
                         [](const ::testing::TestParamInfo<PaceCase> &info) {
                             return std::string(info.param.kind) + "_" +
                                    std::to_string(info.param.percent) + "_percent";
                         });

} // namespace
