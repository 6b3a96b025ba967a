// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// What the engines measure of an update, in-process against the board
// models on the virtual clock: the erase from its first command (and a
// LUNDRA erase left behind by a killed run, apart), each slot's steps, the
// extra attempts the flash needed, the longest wait of each kind with its
// limit, the wait of each kind that came closest to its allowance, and the
// KORVEL chip erase on its own.
#include "testing.h"
#include "update_figures.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;
using Options = std::map<std::string, std::string>;

constexpr int64_t kMilliUs = 1000;
constexpr int64_t kSecondUs = 1000 * kMilliUs;
// The engines' limits, as their datasheet tables give them.
constexpr int64_t kLundraEraseLimitUs = 1800 * kSecondUs;
constexpr int64_t kLundraWordLimitUs = 100 * kMilliUs;
constexpr int64_t kLundraReloadLimitUs = 10 * kSecondUs;
constexpr int64_t kKorvelPollLimitUs = 10 * kSecondUs;
constexpr int64_t kKorvelConfPollLimitUs = 1 * kSecondUs;
constexpr int64_t kPellanEraseLimitUs = 480 * kSecondUs;
constexpr int64_t kPellanByteLimitUs = 30 * kSecondUs;
constexpr int64_t kPellanLoadLimitUs = 60 * kSecondUs;
// What an erase adds to its own time in the figure: the register requests
// around it and the polls that end it.
constexpr int64_t kEraseSlackUs = 100 * kMilliUs;

constexpr uint8_t kBoard = 2;
constexpr int32_t kLayoutB = 21; // a master version with the second register layout
constexpr uint32_t kLundraControlB = 0x420;
constexpr uint32_t kLundraEraseArm = 0x800;
constexpr uint32_t kLundraEraseStart = 1;

BoardSpec board(uint32_t type, Options options = {}, Options faults = {}) {
    BoardSpec spec;
    spec.index = kBoard;
    spec.type = type;
    spec.modules = {0x53433130, 0x544C3132, 0x53493131, 0x50573130};
    spec.options = std::move(options);
    spec.faults = std::move(faults);
    return spec;
}

BoardSpec lundra(Options options = {}) {
    options["master"] = "0x3231"; // version 21: layout B
    return board(BOARD_TYPE_LUNDRA, std::move(options));
}

const SlowestWait &slowest(WaitKind kind) {
    return updateFigures.slowest[static_cast<size_t>(kind)];
}

const ClosestWait &closest(WaitKind kind) {
    return updateFigures.closest[static_cast<size_t>(kind)];
}

class EngineFigures : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_descriptors();
        reset_update_figures();
    }
    void TearDown() override {
        for (const int fd : _boards) {
            if (fd > 0) {
                close(fd);
            }
        }
        forget_descriptors();
    }

    // A sample image of `size` bytes in the rack's folder.
    static std::string image(ScopedRack &rack, size_t size) {
        std::vector<uint8_t> bytes(size);
        zirnsim::fill_image(bytes, 0x544C3132);
        const auto path = rack.dir() / ("image-" + std::to_string(size) + ".rbf");
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return path.string();
    }

    // Runs `body` with its output held back: the engines print progress.
    template <typename Body> static void quietly(Body body) {
        fflush(stdout);
        fflush(stderr);
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        body();
        fflush(stdout);
        fflush(stderr);
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    }

  private:
    static void forget_descriptors() { std::fill(std::begin(_boards), std::end(_boards), 0); }
};

// --- The erase ------------------------------------------------------------------

TEST_F(EngineFigures, LundraEraseIsMeasuredFromItsCommandWithItsWait) {
    ScopedRack rack({lundra({{"erase_us", "5000000"}})});
    EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, kLayoutB), 0);

    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_GE(*updateFigures.eraseUs, 5 * kSecondUs);
    EXPECT_LE(*updateFigures.eraseUs, 5 * kSecondUs + kEraseSlackUs);
    EXPECT_FALSE(updateFigures.leftoverEraseUs.has_value()) << "the controller was ready";

    const SlowestWait &erase = slowest(WaitKind::Erase);
    EXPECT_TRUE(erase.seen);
    EXPECT_EQ(erase.limitUs, kLundraEraseLimitUs);
    EXPECT_GE(erase.us, 5 * kSecondUs);
    EXPECT_LE(erase.us, *updateFigures.eraseUs);
    const auto longest = slowest_wait();
    ASSERT_TRUE(longest.has_value());
    EXPECT_EQ(longest->limitUs, kLundraEraseLimitUs);
    EXPECT_EQ(updateFigures.retries, 0);
}

TEST_F(EngineFigures, LundraEraseLeftBehindByAKilledRunIsCountedApart) {
    ScopedRack rack({lundra({{"erase_us", "3000000"}})});
    // What a run killed right after its erase command leaves: an erase that
    // runs to its end whatever the next run does.
    ASSERT_EQ(i_KORVEL_Write(kBoard, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, kLundraControlB,
                             kLundraEraseArm),
              0);
    ASSERT_EQ(i_KORVEL_Write(kBoard, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, kLundraControlB,
                             kLundraEraseStart),
              0);
    quietly([] { EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, kLayoutB), 0); });

    ASSERT_TRUE(updateFigures.leftoverEraseUs.has_value());
    EXPECT_GE(*updateFigures.leftoverEraseUs, 3 * kSecondUs - kEraseSlackUs);
    EXPECT_LE(*updateFigures.leftoverEraseUs, 3 * kSecondUs + kEraseSlackUs);
    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_GE(*updateFigures.eraseUs, 3 * kSecondUs);
    EXPECT_LE(*updateFigures.eraseUs, 3 * kSecondUs + kEraseSlackUs)
        << "this run's erase does not take the earlier one's time";
}

TEST_F(EngineFigures, LundraEraseLeftBehindIsNoShareOfThisUpdatesAllowance) {
    ScopedRack rack({lundra({{"erase_us", "1000000"}})});
    // An erase of 1 s that an earlier run left behind, then this run's own:
    // the slowest erase wait is the earlier one's only if it took longer.
    ASSERT_EQ(i_KORVEL_Write(kBoard, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, kLundraControlB,
                             kLundraEraseArm),
              0);
    ASSERT_EQ(i_KORVEL_Write(kBoard, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, kLundraControlB,
                             kLundraEraseStart),
              0);
    quietly([] { EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, kLayoutB), 0); });
    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    ASSERT_TRUE(closest(WaitKind::Erase).seen);
    EXPECT_LE(closest(WaitKind::Erase).us, *updateFigures.eraseUs)
        << "the share is this run's erase wait";
    EXPECT_EQ(closest(WaitKind::Erase).allowanceUs, kLundraEraseLimitUs);
    EXPECT_FALSE(closest(WaitKind::Erase).ranOut);
}

// --- The KORVEL chip erase on its own ------------------------------------------------

// The part with 16-KiB sectors: a chip erase, then the eight sectors of
// 0.5 s each in one command (4 s), each followed by a poll.
struct ChipEraseCase {
    const char *name;
    int64_t chipEraseUs;
    int64_t wholeEraseUs;       // what the erase takes in all
    int64_t closestShareUs;     // the wait that came closest to its allowance...
    int64_t closestAllowanceUs; // ...and that allowance
};
void PrintTo(const ChipEraseCase &c, std::ostream *os) {
    *os << c.name;
}

class KorvelChipErase : public EngineFigures,
                        public ::testing::WithParamInterface<ChipEraseCase> {};

TEST_P(KorvelChipErase, IsMeasuredToTheCompletionThatEitherPollSaw) {
    const ChipEraseCase &c = GetParam();
    ScopedRack rack({board(BOARD_TYPE_KORVEL_10K20,
                           {{"chip_erase_ns", std::to_string(c.chipEraseUs * kMilliUs)}})});
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);

    ASSERT_TRUE(updateFigures.chipEraseUs.has_value());
    EXPECT_GE(*updateFigures.chipEraseUs, c.chipEraseUs);
    EXPECT_LE(*updateFigures.chipEraseUs, c.chipEraseUs + kEraseSlackUs);
    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_GE(*updateFigures.eraseUs, c.wholeEraseUs);
    EXPECT_LE(*updateFigures.eraseUs, c.wholeEraseUs + kEraseSlackUs);
    EXPECT_FALSE(updateFigures.eraseIncomplete);

    const ClosestWait &erase = closest(WaitKind::Erase);
    ASSERT_TRUE(erase.seen);
    EXPECT_FALSE(erase.ranOut);
    EXPECT_EQ(erase.allowanceUs, c.closestAllowanceUs);
    EXPECT_GE(erase.us, c.closestShareUs);
    EXPECT_LE(erase.us, c.closestShareUs + kEraseSlackUs);
    // The polls themselves are the slowest waits, each under its own limit.
    EXPECT_EQ(slowest(WaitKind::Erase).limitUs, kKorvelPollLimitUs);
    EXPECT_LE(slowest(WaitKind::Erase).us, kKorvelPollLimitUs);
}

const std::vector<ChipEraseCase> kChipEraseCases = {
    // Seen by the first poll; the eight sectors then take their 4 s under
    // the second, which is the larger share (4 of 10 s against 4 of 20 s).
    {"seen_by_the_first_poll", 4 * kSecondUs, 8 * kSecondUs, 4 * kSecondUs, kKorvelPollLimitUs},
    // Outlasts the first poll: the part ignores the eight-sector command,
    // and the second poll sees the chip erase end, 12 of the 20 s allowed.
    {"seen_during_the_second_poll", 12 * kSecondUs, 12 * kSecondUs, 12 * kSecondUs,
     2 * kKorvelPollLimitUs},
};

INSTANTIATE_TEST_SUITE_P(Cases, KorvelChipErase, ::testing::ValuesIn(kChipEraseCases),
                         [](const ::testing::TestParamInfo<ChipEraseCase> &info) {
                             return info.param.name;
                         });

TEST_F(EngineFigures, KorvelChipEraseThatNeverEndsRunsOutOfBothPolls) {
    ScopedRack rack({board(BOARD_TYPE_KORVEL_10K20, {}, {{"stuck", "1"}})});
    quietly([] { EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), -2); });
    ASSERT_TRUE(updateFigures.chipEraseUs.has_value());
    EXPECT_GE(*updateFigures.chipEraseUs, 18 * kSecondUs) << "two polls of 9 to 10 s";
    EXPECT_LE(*updateFigures.chipEraseUs, 2 * kKorvelPollLimitUs);
    const ClosestWait &erase = closest(WaitKind::Erase);
    EXPECT_TRUE(erase.ranOut);
    EXPECT_EQ(erase.allowanceUs, 2 * kKorvelPollLimitUs);
}

TEST_F(EngineFigures, KorvelSectorPartHasNoChipErase) {
    ScopedRack rack({board(BOARD_TYPE_KORVEL_10K20, {{"flash_id", "0x40"}})});
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    EXPECT_FALSE(updateFigures.chipEraseUs.has_value());
    EXPECT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_EQ(closest(WaitKind::Erase).allowanceUs, kKorvelPollLimitUs) << "one poll per sector";
}

// --- An erase that did not complete ------------------------------------------------

TEST_F(EngineFigures, LundraEraseThatRunsOutIsIncomplete) {
    ScopedRack rack({lundra({{"erase_us", "2000000000"}})}); // 2000 s, past 1800 s
    quietly([] { i_LUNDRA_clearFlash(kBoard, kLayoutB); });
    EXPECT_TRUE(updateFigures.eraseIncomplete);
    EXPECT_TRUE(updateFigures.eraseUs.has_value());
}

TEST_F(EngineFigures, LundraEraseNeverStartedIsNotIncomplete) {
    // The controller stays busy before the erase command: nothing erased.
    BoardSpec spec = lundra();
    spec.faults["flash_ready_stuck"] = "1";
    ScopedRack rack({spec});
    quietly([] { i_LUNDRA_clearFlash(kBoard, kLayoutB); });
    EXPECT_FALSE(updateFigures.eraseIncomplete);
    EXPECT_FALSE(updateFigures.eraseUs.has_value());
}

TEST_F(EngineFigures, LundraEraseWhoseStatusCannotBeReadIsNotCalledIncomplete) {
    // The status reads fail once the erase runs: nothing is known of the
    // erase, and the line on the unreadable register says so.
    BoardSpec spec = lundra({{"erase_us", "5000000"}});
    spec.faults = {{"refuse", "READ"}, {"refuse_after", "1"}};
    ScopedRack rack({spec});
    quietly([] { EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, kLayoutB), LUNDRA_TIMED_OUT); });
    EXPECT_FALSE(updateFigures.eraseIncomplete);
}

TEST_F(EngineFigures, PellanEpcsEraseThatStaysBusyIsIncomplete) {
    ScopedRack rack({board(BOARD_TYPE_PELLAN, {}, {{"epcs_busy_stuck", "1"}})});
    const std::string path = image(rack, 4096);
    quietly([&] {
        EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 1, path.c_str()), PELLAN_WRITE_BUSY);
    });
    EXPECT_TRUE(updateFigures.eraseIncomplete);
    EXPECT_TRUE(updateFigures.slots[1].eraseUs.has_value());
}

TEST_F(EngineFigures, CompletedErasesAreNotIncomplete) {
    {
        ScopedRack rack({lundra({{"erase_us", "1000000"}})});
        EXPECT_EQ(i_LUNDRA_clearFlash(kBoard, kLayoutB), 0);
        EXPECT_FALSE(updateFigures.eraseIncomplete);
    }
    {
        ScopedRack rack({board(BOARD_TYPE_PELLAN, {{"erase_us", "100000"}})});
        const std::string path = image(rack, 4096);
        quietly([&] { EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 0, path.c_str()), 0); });
        EXPECT_FALSE(updateFigures.eraseIncomplete);
    }
}

// --- Slots and waits --------------------------------------------------------------

TEST_F(EngineFigures, LundraSlotStepsAndWaitsOfAWholeUpdate) {
    ScopedRack rack({lundra()});
    const std::string path = image(rack, 4096);
    int32_t offset = 0;
    quietly([&] {
        i_LUNDRA_clearFlash(kBoard, kLayoutB);
        EXPECT_EQ(i_LUNDRA_updateModule(kBoard, kLayoutB, 1, path.c_str(), &offset), 0);
        EXPECT_EQ(i_LUNDRA_reloadModules(kBoard, kLayoutB), 0);
    });

    const SlotFigures &slot = updateFigures.slots[1];
    ASSERT_TRUE(slot.programUs.has_value());
    ASSERT_TRUE(slot.verifyUs.has_value());
    EXPECT_GT(*slot.programUs, 0);
    EXPECT_GT(*slot.verifyUs, 0);
    EXPECT_FALSE(slot.eraseUs.has_value());
    EXPECT_FALSE(slot.loadUs.has_value());
    EXPECT_FALSE(updateFigures.slots[0].programUs.has_value()) << "a slot not updated";

    EXPECT_EQ(slowest(WaitKind::Program).limitUs, kLundraWordLimitUs);
    EXPECT_EQ(slowest(WaitKind::Reload).limitUs, kLundraReloadLimitUs);
    EXPECT_FALSE(slowest(WaitKind::Load).seen);
    EXPECT_EQ(updateFigures.retries, 0);
    // Every wait is also a share of its limit.
    EXPECT_EQ(closest(WaitKind::Erase).allowanceUs, kLundraEraseLimitUs);
    EXPECT_EQ(closest(WaitKind::Program).allowanceUs, kLundraWordLimitUs);
    EXPECT_EQ(closest(WaitKind::Reload).allowanceUs, kLundraReloadLimitUs);
    EXPECT_FALSE(closest(WaitKind::Load).seen);
    const auto overall = closest_wait();
    ASSERT_TRUE(overall.has_value());
    EXPECT_FALSE(overall->ranOut);
    EXPECT_LT(overall->share(), 0.5);
}

TEST_F(EngineFigures, PellanMeasuresEachStepOfTheSlot) {
    ScopedRack rack({board(BOARD_TYPE_PELLAN, {{"erase_us", "2000000"}})});
    const std::string path = image(rack, 158224);
    quietly([&] { EXPECT_EQ(i_PELLAN_updateModule(kBoard, kBoard, 2, path.c_str()), 0); });

    const SlotFigures &slot = updateFigures.slots[2];
    ASSERT_TRUE(slot.eraseUs.has_value());
    EXPECT_GE(*slot.eraseUs, 2 * kSecondUs);
    EXPECT_LE(*slot.eraseUs, 2 * kSecondUs + kEraseSlackUs);
    for (const auto &step : {slot.programUs, slot.verifyUs, slot.loadUs}) {
        ASSERT_TRUE(step.has_value());
        EXPECT_GT(*step, 0);
    }
    EXPECT_FALSE(updateFigures.slots[1].eraseUs.has_value()) << "a slot not updated";
    EXPECT_FALSE(updateFigures.eraseUs.has_value()) << "no erase of the whole board";

    EXPECT_EQ(slowest(WaitKind::Erase).limitUs, kPellanEraseLimitUs);
    EXPECT_GE(slowest(WaitKind::Erase).us, 2 * kSecondUs);
    EXPECT_EQ(slowest(WaitKind::Program).limitUs, kPellanByteLimitUs);
    EXPECT_EQ(slowest(WaitKind::Load).limitUs, kPellanLoadLimitUs);
    EXPECT_EQ(updateFigures.retries, 0);
    EXPECT_EQ(closest(WaitKind::Erase).allowanceUs, kPellanEraseLimitUs);
    EXPECT_EQ(closest(WaitKind::Program).allowanceUs, kPellanByteLimitUs);
    EXPECT_EQ(closest(WaitKind::Load).allowanceUs, kPellanLoadLimitUs);
}

// --- KORVEL retries ----------------------------------------------------------------

struct KorvelCase {
    const char *name;
    Options options;
    Options faults;
    int64_t retries;
};
void PrintTo(const KorvelCase &c, std::ostream *os) {
    *os << c.name;
}

class KorvelFigures : public EngineFigures, public ::testing::WithParamInterface<KorvelCase> {};

TEST_P(KorvelFigures, CountTheExtraAttemptsAndTheWaits) {
    const KorvelCase &c = GetParam();
    ScopedRack rack({board(BOARD_TYPE_KORVEL_10K20, c.options, c.faults)});
    const std::string path = image(rack, 28941);
    int32_t offset = 0;
    quietly([&] {
        EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
        EXPECT_EQ(i_KORVEL_updateModule(kBoard, BOARD_TYPE_KORVEL_10K20, 0, path.c_str(), &offset),
                  0);
        EXPECT_EQ(i_KORVEL_reloadModules(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    });

    EXPECT_EQ(updateFigures.retries, c.retries);
    ASSERT_TRUE(updateFigures.eraseUs.has_value());
    EXPECT_GT(*updateFigures.eraseUs, 0);
    EXPECT_GE(*updateFigures.eraseUs, slowest(WaitKind::Erase).us);
    ASSERT_TRUE(updateFigures.slots[0].programUs.has_value());
    ASSERT_TRUE(updateFigures.slots[0].verifyUs.has_value());
    EXPECT_GT(*updateFigures.slots[0].programUs, 0);
    EXPECT_GT(*updateFigures.slots[0].verifyUs, 0);
    EXPECT_EQ(slowest(WaitKind::Erase).limitUs, kKorvelPollLimitUs);
    EXPECT_EQ(slowest(WaitKind::Program).limitUs, kKorvelPollLimitUs);
    EXPECT_EQ(slowest(WaitKind::Reload).limitUs, kKorvelConfPollLimitUs);
    EXPECT_EQ(closest(WaitKind::Program).allowanceUs, kKorvelPollLimitUs);
    EXPECT_EQ(closest(WaitKind::Reload).allowanceUs, kKorvelConfPollLimitUs);
    EXPECT_TRUE(closest(WaitKind::Erase).seen);
    EXPECT_FALSE(closest_wait()->ranOut);
}

// A wait that gave up counts as having run out, whatever share of its limit
// its clock showed: the KORVEL configuration poll gives up at the next step
// of the whole-second clock, half a second in on the simulator's.
struct RanOutCase {
    const char *name;
    BoardSpec spec;
    WaitKind kind;
    int64_t allowanceUs;
};
void PrintTo(const RanOutCase &c, std::ostream *os) {
    *os << c.name;
}

class WaitThatRanOut : public EngineFigures, public ::testing::WithParamInterface<RanOutCase> {};

TEST_P(WaitThatRanOut, IsNotedAsRunOut) {
    const RanOutCase &c = GetParam();
    ScopedRack rack({c.spec});
    quietly([&] {
        if (c.spec.type == BOARD_TYPE_LUNDRA) {
            i_LUNDRA_clearFlash(kBoard, kLayoutB);
        } else if (c.spec.type == BOARD_TYPE_PELLAN) {
            uint8_t loadResult = 0;
            i_PELLAN_LoadModule(kBoard, 1, &loadResult);
        } else {
            i_KORVEL_reloadModules(kBoard, static_cast<int>(c.spec.type));
        }
    });
    const ClosestWait &wait = closest(c.kind);
    ASSERT_TRUE(wait.seen);
    EXPECT_TRUE(wait.ranOut);
    EXPECT_EQ(wait.allowanceUs, c.allowanceUs);
    ASSERT_TRUE(closest_wait().has_value());
    EXPECT_TRUE(closest_wait()->ranOut);
}

INSTANTIATE_TEST_SUITE_P(
    Waits, WaitThatRanOut,
    ::testing::Values(
        // An erase of 2000 s outlasts the limit of 1800 s.
        RanOutCase{"lundra_erase", lundra({{"erase_us", "2000000000"}}), WaitKind::Erase,
                   kLundraEraseLimitUs},
        RanOutCase{"pellan_load", board(BOARD_TYPE_PELLAN, {}, {{"load_busy_stuck", "1"}}),
                   WaitKind::Load, kPellanLoadLimitUs},
        RanOutCase{"korvel_reload", board(BOARD_TYPE_KORVEL_10K20, {}, {{"confdone_stuck", "1"}}),
                   WaitKind::Reload, kKorvelConfPollLimitUs}),
    [](const ::testing::TestParamInfo<RanOutCase> &info) { return info.param.name; });

const std::vector<KorvelCase> kKorvelCases = {
    {"healthy", {}, {}, 0},
    {"sector_part", {{"flash_id", "0x40"}}, {}, 0},
    {"byte_twice", {}, {{"dq5_address", "0x10"}, {"dq5_attempts", "1"}}, 1},
    {"byte_three_times", {}, {{"dq5_address", "0x10"}, {"dq5_attempts", "2"}}, 2},
};

INSTANTIATE_TEST_SUITE_P(Boards, KorvelFigures, ::testing::ValuesIn(kKorvelCases),
                         [](const ::testing::TestParamInfo<KorvelCase> &info) {
                             return info.param.name;
                         });

TEST_F(EngineFigures, ResetForgetsTheLastUpdate) {
    updateFigures.eraseUs = 1;
    updateFigures.slots[3].loadUs = 2;
    note_retries(3);
    note_wait(WaitKind::Load, 4, 5);
    updateFigures.chipEraseUs = 6;
    updateFigures.eraseIncomplete = true;
    reset_update_figures();
    EXPECT_FALSE(updateFigures.eraseUs.has_value());
    EXPECT_FALSE(updateFigures.chipEraseUs.has_value());
    EXPECT_FALSE(updateFigures.eraseIncomplete);
    EXPECT_FALSE(closest_wait().has_value());
    EXPECT_FALSE(updateFigures.slots[3].loadUs.has_value());
    EXPECT_EQ(updateFigures.retries, 0);
    EXPECT_FALSE(slowest_wait().has_value());
}

TEST_F(EngineFigures, TheClosestWaitIsTheLargestShareAndOneThatRanOutComesFirst) {
    note_wait(WaitKind::Erase, 9, 10);                            // 0.9
    note_wait(WaitKind::Program, 50, 100);                        // 0.5, but longer
    note_wait_share(WaitKind::Reload, 2, 10, WaitEnding::InTime); // 0.2
    EXPECT_EQ(closest_wait()->allowanceUs, 10);
    EXPECT_EQ(closest_wait()->us, 9);
    EXPECT_EQ(slowest_wait()->us, 50) << "the slowest wait is another figure";
    note_wait(WaitKind::Reload, 1, 10, WaitEnding::RanOut);
    EXPECT_TRUE(closest_wait()->ranOut);
    EXPECT_EQ(closest_wait()->us, 1);
    note_slowest_wait(WaitKind::Load, 1000, 10);
    EXPECT_EQ(slowest_wait()->us, 1000);
    EXPECT_FALSE(closest(WaitKind::Load).seen) << "a wait noted as the slowest only";
}

} // namespace
