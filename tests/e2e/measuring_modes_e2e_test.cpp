// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The simulator's two measuring modes, end to end: ZIRNSIM_INSTANT=1 (every
// board operation is over before the tool's next read, so each poll
// completes at its first read) and ZIRNSIM_SYSCALL_FLOOR=1 (every driver
// request also makes one real system call). Neither may change what the
// tool does or prints; the instant board makes an update cost exactly the
// requests of its register sequences.
#include "board_variants.h"
#include "e2e/harness.h"

#include <array>
#include <map>
#include <string>

namespace {

using e2e::RunResult;
using e2e::Workspace;
using zirnsim::Request;

// Small images (forced past the size check) keep the updates short; the
// erase and reload cost the same as with full images.
constexpr size_t kImageBytes = 100;

struct ModeCase {
    const char *variant; // a row of variants::kBoardVariants
    // Rack settings besides the one that makes the variant.
    std::map<std::string, std::string> options;
    // Requests of the update on an instant board, by kind, from the
    // register sequences with four 100-byte images.
    std::map<Request, uint64_t> minimum;
};

// KORVEL, flash_id 0x01: 400 bytes. Writes: probe 4, reset 3, chip erase 6,
// eight-sector erase 13, 4 per byte program, 3 per return to read mode (4
// slots), 1 per read-back address, reload 1: 26 + 1600 + 12 + 400 + 1.
// Reads: probe 1, two erase polls, one poll per byte, one per read-back
// byte, one configuration status: 3 + 400 + 400 + 1.
// KORVEL, flash_id 0x40: the erase is the probe (4 W, 1 R) and 256 sector
// commands of 6 W and one poll each.
// LUNDRA, layout B: 100 words. Reads: master version 1, erase 3, per word 2
// (program) + 3 (read-back), reload 2. Writes: erase 2, per word 3 + 2,
// reload 1.
// LUNDRA, layout A: reads the same but erase 4; writes erase 3, per word
// 2 + 2, reload 1.
// PELLAN: per slot, writes 2 select + erase + write mode + 100 bytes + 2
// mode changes + 2 (leave, deselect) + load start; reads erase wait, 100
// program waits, 100 read-backs, 1 wait after byte 63, final wait, and the
// load's busy, busy, status; then the reload command and the master version.
const std::array<ModeCase, 5> &mode_cases() {
    static const std::array<ModeCase, 5> cases = {{
        {"korvel_10k10_chip",
         {},
         {{Request::GetBoardType, 1},
          {Request::GetModulesId, 2},
          {Request::RawWrite, 26 + 1600 + 12 + 400 + 1},
          {Request::RawRead, 3 + 400 + 400 + 1}}},
        {"korvel_10k20_sector",
         // Short sector erases: 256 of the part's 18 ms would make the
         // floor run pay a real system call for every poll of 4.6 s.
         {{"sector_erase_ns", "100000"}},
         {{Request::GetBoardType, 1},
          {Request::GetModulesId, 2},
          {Request::RawWrite, 4 + 256 * 6 + 1600 + 12 + 400 + 1},
          {Request::RawRead, 1 + 256 + 400 + 400 + 1}}},
        {"lundra_b",
         {},
         {{Request::GetBoardType, 1},
          {Request::GetModulesId, 2},
          {Request::Read, 1 + 3 + 100 * 5 + 2},
          {Request::Write, 2 + 100 * 5 + 1}}},
        {"lundra_a",
         {},
         {{Request::GetBoardType, 1},
          {Request::GetModulesId, 2},
          {Request::Read, 1 + 4 + 100 * 5 + 2},
          {Request::Write, 3 + 100 * 4 + 1}}},
        {"pellan",
         {},
         {{Request::GetBoardType, 1},
          {Request::GetModulesId, 2},
          {Request::Read, 1 + 4 * (1 + 100 + 100 + 1 + 1 + 3)},
          {Request::Write, 4 * (2 + 1 + 1 + 100 + 2 + 2 + 1) + 1}}},
    }};
    return cases;
}

class MeasuringModesTest : public ::testing::TestWithParam<ModeCase> {
  protected:
    static const variants::BoardVariant &variant() {
        return variants::board_variant(GetParam().variant);
    }

    void SetUp() override {
        for (int slot = 0; slot < 4; ++slot) {
            images_.push_back(workspace_.image("m" + std::to_string(slot) + ".rbf", variant().type,
                                               "TL1" + std::to_string(slot), kImageBytes));
        }
    }

    // A full update of board 0 on a fresh rack, traced, with `mode` set.
    RunResult update(const std::string &mode) {
        zirnsim::BoardSpec spec = e2e::board(0, variant().type);
        spec.options = variants::with_variant_setting(variant(), GetParam().options);
        workspace_.make_rack({spec});
        std::filesystem::remove(workspace_.trace_file());
        std::vector<std::string> args = {"-b", "0", "-F"};
        for (const auto &image : images_) {
            args.push_back("-f");
            args.push_back(image);
        }
        std::vector<std::string> env = workspace_.setzirn_environment(true);
        if (!mode.empty()) {
            env.push_back(mode);
        }
        return e2e::run_process(build_paths::kSetzirn, "setzirn", args, env);
    }

    std::map<Request, uint64_t> requests_by_kind() const {
        std::map<Request, uint64_t> counts;
        for (const auto &record : workspace_.trace()) {
            ++counts[record.request];
        }
        return counts;
    }

    Workspace workspace_;
    std::vector<std::string> images_;
};

TEST_P(MeasuringModesTest, InstantBoardCostsExactlyTheRegisterSequences) {
    const RunResult plain = update("");
    ASSERT_EQ(plain.exitCode, 0) << plain;
    const auto healthy = requests_by_kind();
    const RunResult instant = update("ZIRNSIM_INSTANT=1");
    ASSERT_EQ(instant.exitCode, 0) << instant;
    EXPECT_EQ(instant.out, plain.out);
    EXPECT_EQ(instant.err, plain.err);
    EXPECT_EQ(requests_by_kind(), GetParam().minimum);
    // The parts' own timings make the polls read more than once.
    uint64_t more = 0;
    for (const auto &[kind, n] : healthy) {
        more += n;
    }
    for (const auto &[kind, n] : GetParam().minimum) {
        more -= n;
    }
    EXPECT_GT(more, 0U);
}

TEST_P(MeasuringModesTest, SystemCallFloorChangesNothingTheToolSees) {
    const RunResult plain = update("");
    ASSERT_EQ(plain.exitCode, 0) << plain;
    const auto plainTrace = workspace_.trace();
    const RunResult floor = update("ZIRNSIM_SYSCALL_FLOOR=1");
    EXPECT_EQ(floor.exitCode, 0);
    EXPECT_EQ(floor.out, plain.out);
    EXPECT_EQ(floor.err, plain.err);
    EXPECT_EQ(workspace_.trace(), plainTrace);
}

INSTANTIATE_TEST_SUITE_P(Boards, MeasuringModesTest, ::testing::ValuesIn(mode_cases()),
                         [](const auto &info) { return std::string(info.param.variant); });

} // namespace
