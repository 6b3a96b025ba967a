// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// An erase that did not complete says so: a KORVEL erase whose deciding
// poll gave up prints its line as it ends, and after the failed slot the
// closing line says the memory (PELLAN: the slot's EPCS device) may be
// partly erased, where a completed erase says what it erased. Standard error
// exactly, end to end.
#include "reliability/support.h"

#include <regex>

namespace {

using reliability::Map;
using reliability::UpdateWorkspace;

constexpr const char *kPartlyErased =
    "Board 0: the configuration memory may be partly erased and the FPGAs were not reloaded: "
    "they run the earlier modules until the board restarts; update the board again before it "
    "does.\n";

struct StuckEraseCase {
    const char *name;
    const char *kind;
    Map faults;
    Map options;
    std::string lastOut;
    std::string err;
    // A wait ran out: the wear warning's limit rule closes standard error,
    // after the closing line.
    bool ranOut = true;
};

// The limit rule's line that follows the closing line of a wait that ran out.
const std::regex kRanOutWarning("Warning: board 0: the wait for the erase ran out after [0-9.]+ s "
                                "\\(its limit [0-9]+ s\\)(; [^\n]*)?: its flash may be wearing "
                                "out; plan to replace the board\\.\n");
void PrintTo(const StuckEraseCase &c, std::ostream *os) {
    *os << c.name;
}

class StuckErase : public ::testing::TestWithParam<StuckEraseCase> {};

TEST_P(StuckErase, SaysTheMemoryMayBePartlyErased) {
    const StuckEraseCase &c = GetParam();
    // Images of the board's size: the first slot fails at its first word
    // or byte, whatever its size.
    UpdateWorkspace bench(reliability::board_kind(c.kind));
    bench.make_board(c.faults, c.options);
    const e2e::RunResult r = bench.update(false);
    EXPECT_EQ(r.exitCode, 4) << r;
    EXPECT_EQ(reliability::last_line(r.out), c.lastOut) << r;
    ASSERT_TRUE(r.err.starts_with(c.err)) << r;
    const std::string after = r.err.substr(c.err.size());
    if (c.ranOut) {
        EXPECT_TRUE(std::regex_match(after, kRanOutWarning)) << r;
    } else {
        EXPECT_EQ(after, "") << r;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Boards, StuckErase,
    ::testing::Values(
        StuckEraseCase{"korvel_chip_times_out",
                       "korvel_10k20_chip",
                       {{"stuck", "1"}},
                       {},
                       "updateModule() failed with error -2",
                       std::string("Warning: board 0: flash erase timed out after 10 s\n") +
                           kPartlyErased},
        StuckEraseCase{"korvel_sector_times_out",
                       "korvel_10k10_sector",
                       {{"stuck", "1"}},
                       {},
                       "updateModule() failed with error -2",
                       std::string("Warning: board 0: flash erase timed out after 10 s\n") +
                           kPartlyErased},
        // Every status byte shows DQ5: the eight-sector poll decides at once.
        StuckEraseCase{"korvel_chip_dq5",
                       "korvel_10k20_chip",
                       {{"stuck_bits", "0x3:0x20:0x20"}},
                       {},
                       "updateModule() failed with error -2",
                       std::string("Warning: board 0: flash erase failed (the flash reported its "
                                   "own time-out, DQ5)\n") +
                           kPartlyErased,
                       false},
        // An erase of 2000 s outlasts its limit of 1800 s.
        StuckEraseCase{"lundra_times_out",
                       "lundra_b",
                       {},
                       {{"erase_us", "2000000000"}},
                       "updateModule() failed with error -3",
                       std::string("Note: board 0: still waiting for the flash erase after 561.0 s "
                                   "(limit 1800 s)\n"
                                   "Warning: board 0: flash erase timed out after 1800 s\n") +
                           kPartlyErased},
        StuckEraseCase{"pellan_stays_busy",
                       "pellan",
                       {{"epcs_busy_stuck", "1"}},
                       {},
                       "Update failed on module 0, error -2",
                       "Note: board 0: still waiting for the erase of EPCS device 1 after 160.0 s "
                       "(limit 480 s)\n"
                       "Warning: board 0: erase of EPCS device 1 timed out after 480 s\n"
                       "Board 0: module 0 failed, module 0's EPCS device may be partly erased and "
                       "the modules after it keep their earlier images; update the board "
                       "again.\n"}),
    [](const ::testing::TestParamInfo<StuckEraseCase> &info) {
        return std::string(info.param.name);
    });

// An erase that completed keeps its closing line: the memory is erased from
// the failed slot on (PELLAN: the slot failed, nothing said of its device).
TEST(StuckErase, ACompletedEraseSaysWhatItErased) {
    UpdateWorkspace korvel(reliability::board_kind("korvel_10k20_chip"));
    korvel.make_board({{"readback_address", "0x10"}});
    const e2e::RunResult k = korvel.update(false);
    EXPECT_EQ(k.exitCode, 4) << k;
    EXPECT_EQ(k.err, "Board 0: the configuration memory is erased from module 0 on and the FPGAs "
                     "were not reloaded: they run the earlier modules until the board restarts; "
                     "update the board again before it does.\n");

    UpdateWorkspace pellan(reliability::board_kind("pellan"));
    pellan.make_board({{"readback_offset", "0x10"}});
    const e2e::RunResult p = pellan.update(false);
    EXPECT_EQ(p.exitCode, 4) << p;
    EXPECT_EQ(reliability::last_line(p.err),
              "Board 0: module 0 failed and the modules after it keep their earlier images; "
              "update the board again.");
}

} // namespace
