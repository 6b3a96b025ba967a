// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The real tool under valgrind's memcheck, with the simulator preloaded: a
// few updates that succeed and a few that fail, on every engine. Any
// invalid access, use of an undefined value or leak makes valgrind end the
// run with exit code 1, which none of these runs may end with otherwise.
#include "reliability/support.h"

namespace {

using reliability::UpdateWorkspace;

constexpr int kValgrindError = 1;

e2e::RunResult under_valgrind(const UpdateWorkspace &bench, const std::vector<std::string> &args) {
    std::vector<std::string> all = {
        "--quiet", "--error-exitcode=" + std::to_string(kValgrindError), "--leak-check=full",
        "--errors-for-leak-kinds=definite,possible", build_paths::kSetzirn};
    all.insert(all.end(), args.begin(), args.end());
    return e2e::run_process(VALGRIND_BIN, "valgrind", all,
                            {"LD_PRELOAD=" + e2e::simulator_preload(),
                             "ZIRNSIM_RACK=" + bench.workspace.rack_dir().string()});
}

struct MemcheckCase {
    const char *name;
    const char *kind;
    size_t imageSize;
    reliability::Map faults;
    int exitCode;
};

// Small images (forced where the size is checked) keep memcheck's run
// short: it runs the tool some fifty times slower.
const std::vector<MemcheckCase> kCases = {
    {"korvel_update", "korvel_10k10_chip", 1024, {}, 0},
    {"korvel_sector_update", "korvel_10k20_sector", 1024, {}, 0},
    {"korvel_verify_fails", "korvel_10k10_chip", 1024, {{"readback_address", "1500"}}, 4},
    {"lundra_update", "lundra_b", 4096, {}, 0},
    // The time-out paths with their notices and warnings: the reload's two
    // waits of 10 s. (A stuck flash would poll through the erase's 1800 s,
    // some two million requests, minutes under memcheck.)
    {"lundra_modules_stuck", "lundra_a", 4096, {{"module_ready_stuck", "1"}}, 0},
    {"pellan_update", "pellan", 4096, {}, 0},
    {"pellan_load_error", "pellan", 4096, {{"load_status", "0x02"}}, 4},
    {"chaos_board", "lundra_b", 4096, {{"chaos_seed", "3"}}, 4},
    // Snapshots taken and refused before the board is touched.
    {"empty_images_refused", "korvel_10k10_chip", 0, {}, 3},
};

// gtest names a case by this (not by its bytes) in test lists.
void PrintTo(const MemcheckCase &c, std::ostream *os) {
    *os << c.name;
}

class Memcheck : public ::testing::TestWithParam<MemcheckCase> {};

TEST_P(Memcheck, FindsNoError) {
    const MemcheckCase &c = GetParam();
    UpdateWorkspace bench(reliability::board_kind(c.kind), c.imageSize, true);
    bench.make_board(c.faults);
    const e2e::RunResult r = under_valgrind(bench, bench.update_args());
    EXPECT_EQ(r.exitCode, c.exitCode) << r;
    EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
}

TEST(MemcheckReports, ListAndDisplayFindNoError) {
    UpdateWorkspace bench(reliability::board_kind("lundra_a"));
    bench.make_board();
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"-d"}, std::vector<std::string>{"-b", "0", "-d"},
          std::vector<std::string>{"-h"}}) {
        const e2e::RunResult r = under_valgrind(bench, args);
        EXPECT_NE(r.exitCode, kValgrindError) << r;
        EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, Memcheck, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MemcheckCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
