// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The erase time and wear options of every timed board, on the virtual
// clock: erase_us in place of the part's time, wear on top of every erase
// time, and wear_growth kept in the rack from one load (one process) to the
// next.
#include "core_support.h"
#include "parts.h"
#include "rack.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

namespace zirnsim {
namespace {

using test_support::TempDir;
using Map = std::map<std::string, std::string>;

constexpr Nanos kUs = 1000;
constexpr Nanos kMs = 1000 * kUs;
constexpr Nanos kS = 1000 * kMs;

constexpr uint32_t kKorvel10K20 = 1;
constexpr uint32_t kLundra = 3;
constexpr uint32_t kPellan = 4;

// Starts the erase that the tool makes on the board, with the commands it
// sends: KORVEL a chip erase (flash_id=0x40: a sector erase of sector 0),
// LUNDRA (layout B) the chip erase, PELLAN device 1's erase before
// programming.
void start_erase(BoardModel &board, uint32_t type, bool small_sectors) {
    const auto cycle = [&board](uint32_t data, uint32_t address) {
        ASSERT_TRUE(board.write(1, 4, 0, data << 24 | address));
    };
    switch (type) {
    case kKorvel10K20:
        cycle(0xAA, 0x5555);
        cycle(0x55, 0x2AAA);
        cycle(0x80, 0x5555);
        cycle(0xAA, 0x5555);
        cycle(0x55, 0x2AAA);
        if (small_sectors) {
            cycle(0x30, 0x0000);
        } else {
            cycle(0x10, 0x5555);
        }
        return;
    case kLundra:
        ASSERT_TRUE(board.write(0, 4, 0x420, 0x800));
        ASSERT_TRUE(board.write(0, 4, 0x420, 1));
        return;
    default:
        ASSERT_TRUE(board.write(0, 4, 0x448, 3));
        ASSERT_TRUE(board.write(0, 4, 0x440, 0x81));
        return;
    }
}

// Whether the erase still runs, as the tool's poll sees it.
bool erasing(BoardModel &board, uint32_t type) {
    uint32_t value = 0;
    switch (type) {
    case kKorvel10K20:
        // The status byte (DQ7 0 during an erase) until the erased byte.
        EXPECT_TRUE(board.read(1, 1, 3, value));
        return value != 0xFF;
    case kLundra:
        EXPECT_TRUE(board.read(0, 4, 0x420, value));
        return (value & 1U) == 0;
    default:
        EXPECT_TRUE(board.read(0, 4, 0x440, value));
        return (value & 1U) != 0;
    }
}

// Starts an erase on board 0 of the rack and answers how long it runs,
// which must be `expected`: still running 1 ns before, done at it.
void expect_erase_takes(Rack &rack, Nanos expected, const std::string &what) {
    const uint32_t type = rack.spec(0).type;
    const bool small_sectors = rack.spec(0).options.contains("flash_id");
    start_erase(*rack.board(0), type, small_sectors);
    clock_advance(expected - 1);
    EXPECT_TRUE(erasing(*rack.board(0), type)) << what << ": done before " << expected << " ns";
    clock_advance(1);
    EXPECT_FALSE(erasing(*rack.board(0), type))
        << what << ": still erasing at " << expected << " ns";
}

struct EraseCase {
    const char *name;
    uint32_t type;
    Map options;
    Nanos expected;
};

class EraseTime : public ::testing::TestWithParam<EraseCase> {
  protected:
    TempDir temp_;
};

TEST_P(EraseTime, TakesEraseUsOrThePartsTimeTimesTheWear) {
    const EraseCase &c = GetParam();
    create_rack(temp_ / "rack", {{.index = 0, .type = c.type, .options = c.options}});
    Rack rack(temp_ / "rack");
    clock_reset(kClockEpoch);
    expect_erase_takes(rack, c.expected, c.name);
}

INSTANTIATE_TEST_SUITE_P(
    Options, EraseTime,
    ::testing::Values(
        EraseCase{"lundra_5s", kLundra, {{"erase_us", "5000000"}}, 5 * kS},
        EraseCase{"lundra_5s_worn_4", kLundra, {{"erase_us", "5000000"}, {"wear", "4"}}, 20 * kS},
        // erase_us is the erase's own time, whatever the timing says; the
        // wear comes on top of either.
        EraseCase{"lundra_5s_at_max_factor_3",
                  kLundra,
                  {{"erase_us", "5000000"}, {"timing", "max"}, {"timing_factor", "3"}},
                  5 * kS},
        EraseCase{"lundra_max_worn_1_5",
                  kLundra,
                  {{"timing", "max"},
                   {"timing_factor_on", "erase"},
                   {"timing_factor", "2"},
                   {"wear", "1.5"}},
                  3 * 561 * kS},
        // Three sectors of a module image, 2 s typical each.
        EraseCase{"pellan_typical_worn_2", kPellan, {{"wear", "2"}}, 12 * kS},
        EraseCase{"pellan_250ms", kPellan, {{"erase_us", "250000"}}, 250 * kMs},
        EraseCase{"korvel_chip_typical_worn_2_5", kKorvel10K20, {{"wear", "2.5"}}, 10 * kS},
        EraseCase{"korvel_chip_8s", kKorvel10K20, {{"erase_us", "8000000"}}, 8 * kS},
        // One sector of 256 takes its share, after the sector-erase window.
        EraseCase{"korvel_sector_share",
                  kKorvel10K20,
                  {{"flash_id", "0x40"}, {"erase_us", "256000"}, {"wear", "3"}},
                  50 * kUs + 3 * kMs}),
    [](const auto &info) { return std::string(info.param.name); });

// What the erases added is the rack's: a second load, as the next process on
// the rack makes, goes on from it, and a rack made anew starts unworn.
TEST(EraseWear, GrowsWithEachEraseAcrossLoadsOfTheRack) {
    TempDir temp;
    const auto dir = temp / "rack";
    const std::vector<BoardSpec> boards = {
        {.index = 0,
         .type = kLundra,
         .options = {{"erase_us", "1000000"}, {"wear", "2"}, {"wear_growth", "0.5"}}}};
    create_rack(dir, boards);
    clock_reset(kClockEpoch);
    {
        Rack first(dir);
        expect_erase_takes(first, 2 * kS, "first erase");
        expect_erase_takes(first, 2500 * kMs, "second erase");
    }
    {
        Rack second(dir);
        expect_erase_takes(second, 3 * kS, "first erase of the next process");
        // New settings keep what the erases added.
        second.set_settings(0, {{"erase_us", "1000000"}, {"wear", "1"}}, {});
        expect_erase_takes(second, 2500 * kMs, "erase after the growth stopped");
    }
    create_rack(dir, boards);
    Rack anew(dir);
    expect_erase_takes(anew, 2 * kS, "first erase of a rack made anew");
}

TEST(EraseWear, KorvelEraseUsDoesNotMixWithTheEraseTimesItSets) {
    TempDir temp;
    for (const char *key : {"chip_erase_ns", "sector_erase_ns"}) {
        try {
            create_rack(temp / "rack", {{.index = 0,
                                         .type = kKorvel10K20,
                                         .options = {{"erase_us", "1000"}, {key, "1000"}}}});
            Rack rack(temp / "rack");
            ADD_FAILURE() << key << " was taken";
        } catch (const std::runtime_error &e) {
            EXPECT_NE(std::string(e.what()).find("option 'erase_us': sets the erase times that "
                                                 "sector_erase_ns and chip_erase_ns set"),
                      std::string::npos)
                << e.what();
        }
    }
}

} // namespace
} // namespace zirnsim
