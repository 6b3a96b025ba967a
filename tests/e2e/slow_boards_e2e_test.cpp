// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Boards at the slowest that their parts' datasheets allow (the simulator's
// timing=max): every board kind updates end to end, all four images are
// written and verified, and the tool has nothing to say on standard error
// but the sizes of the images that -F lets through and, where such a part
// comes near a rule, the wear warning: the datasheet maxima are those of a
// worn part at the extremes of temperature and voltage, an end of life. No
// wait passes the longest time a healthy board takes.
//
// The images have 1024 bytes (with -F where the board expects another size):
// at its maximum a word or byte program is polled some hundreds of times,
// and full-size images would take minutes of real time. The erase, the
// reload and the module loads, whose waits the limits are about, take their
// full maximum whatever the image size.
#include "reliability/support.h"
#include "zirn.h"

namespace {

using reliability::kSecond;
using reliability::Nanos;
using reliability::UpdateWorkspace;

constexpr size_t kImageBytes = 1024;

using variants::BoardVariant;
using variants::Engine;

// What the slowest healthy board of the variant spends at least: its erase
// at the maximum the simulator's parts table gives. KORVEL: the
// large-sector part's chip erase (8 s) and eight-sector erase (8 x 1 s), or
// 256 sector erases of 25 ms. LUNDRA: the chip erase of 561 s. PELLAN: four
// erases of three 64-KiB sectors of 3 s.
Nanos slowest_erase(const BoardVariant &variant) {
    switch (variant.engine) {
    case Engine::Korvel:
        return (variant.korvel_sector_erase ? 6 : 16) * kSecond;
    case Engine::Lundra:
        return 561 * kSecond;
    case Engine::Pellan:
        return 36 * kSecond;
    }
    return 0;
}

// What follows each size warning of -F on standard error (PELLAN images are
// not size-checked).
std::string size_lines(const UpdateWorkspace &bench) {
    if (bench.kind().engine == Engine::Pellan) {
        return "";
    }
    std::string lines;
    for (const std::string &path : bench.paths()) {
        lines += path + " has " + std::to_string(kImageBytes) + " bytes; a " +
                 std::string(BOARD_TYPE_NAMES.at(bench.kind().type).printed) + " image has " +
                 std::to_string(zirnsim::kImageSize.at(bench.kind().type)) + "\n";
    }
    return lines;
}

// The wear warning of an end-of-life part: KORVEL's eight-sector erase of
// 8 s needs 4/5 of its poll's 10 s (the limit rule), LUNDRA's chip erase
// reaches its datasheet maximum (the datasheet rule); the small-sector
// KORVEL part and the EPCS devices stay far from both.
std::string end_of_life_warning(const BoardVariant &variant) {
    constexpr const char *ending = ": its flash may be wearing out; plan to replace the board.\n";
    if (variant.engine == Engine::Korvel && !variant.korvel_sector_erase) {
        return std::string(
                   "Warning: board 0: the wait for the erase took 8.0 s of its 10 s limit") +
               ending;
    }
    if (variant.engine == Engine::Lundra) {
        return std::string("Warning: board 0: the flash erase took 561.0 s, more than the part's "
                           "datasheet maximum of 561 s") +
               ending;
    }
    return "";
}

class SlowestHealthyBoard : public ::testing::TestWithParam<BoardVariant> {};

TEST_P(SlowestHealthyBoard, UpdatesWithOnlyTheWarningOfAnEndOfLifePart) {
    UpdateWorkspace bench(reliability::board_kind(GetParam().name), kImageBytes, true);
    bench.make_board({}, {{"timing", "max"}});
    const e2e::RunResult r = bench.update();
    EXPECT_EQ(r.exitCode, 0) << r;
    EXPECT_EQ(r.err, size_lines(bench) + end_of_life_warning(GetParam()));
    EXPECT_TRUE(bench.memory_holds_images());
    EXPECT_GE(bench.trace_summary().end, slowest_erase(GetParam()))
        << "the board did not take its maximum times";
}

INSTANTIATE_TEST_SUITE_P(EveryBoardKind, SlowestHealthyBoard,
                         ::testing::ValuesIn(variants::kBoardVariants),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
