// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The LUNDRA board model on its own: the master version register, the flash
// controller in both register layouts (erase sequences, word program and
// fetch, NOR semantics, busy times on the virtual clock, lost commands), the
// module reload and each fault.
#include "board.h"
#include "parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using zirnsim::Nanos;
namespace parts = zirnsim::parts;

using Map = std::map<std::string, std::string>;

// The LUNDRA registers are decoded in BAR 0 only.
constexpr uint32_t kBar = 0;
// The master version register is read-only. Its value selects which register layout the board
// shows.
constexpr uint32_t kMaster = 0x400;
// The board built here is type 3, and slot n's image starts at n * kSlotSize.
constexpr size_t kSlotSize = zirnsim::kImageSize[3];

// One layout's register offsets and command codes, as the tool uses them.
struct Layout {
    // The name field also becomes the parameterised test suffix.
    const char *name;
    // This is the master option text that selects the layout.
    const char *master;
    // Bit 0 of the control register reads as flash ready. Commands are written here too.
    uint32_t control;
    uint32_t address;
    uint32_t data;
    // Bit 0 of this register reads as modules ready, and writing 2 starts a reload.
    uint32_t modules;
    // mirrored marks layout B. The helpers use it to pick B's erase, program and fetch commands,
    // and to store images bit-mirrored.
    bool mirrored;
};
// Layout B's module register at 0x404 is layout A's control register, so the same offset means
// different things on the two boards.
constexpr Layout kA{"A", "0x3139", 0x404, 0x408, 0x40C, 0x414, false};
constexpr Layout kB{"B", "0x3231", 0x420, 0x424, 0x428, 0x404, true};

class LundraModel : public ::testing::Test {
  protected:
    // Only the clock is reset here. Each test builds its board with make or by hand.
    void SetUp() override { zirnsim::clock_reset(zirnsim::kClockEpoch); }

    // The master option alone selects the layout. Faults are passed through, and the board sees
    // memory_ and writes ids_.
    void make(const Layout &layout, Map faults = {}) {
        layout_ = layout;
        settings_.options = {{"master", layout.master}};
        settings_.faults = std::move(faults);
        zirnsim::BoardContext ctx;
        ctx.type = 3;
        ctx.memory = memory_;
        ctx.module_ids = &ids_;
        ctx.settings = &settings_;
        board_ = zirnsim::make_lundra(ctx);
    }

    // The value is seeded with 0xDEADBEEF, and the EXPECT fails if the offset is not decoded.
    uint32_t read(uint32_t offset) {
        uint32_t value = 0xDEADBEEF;
        EXPECT_TRUE(board_->read(kBar, 4, offset, value)) << std::hex << offset;
        return value;
    }
    void write(uint32_t offset, uint32_t value) {
        EXPECT_TRUE(board_->write(kBar, 4, offset, value)) << std::hex << offset;
    }
    bool flash_ready() { return (read(layout_.control) & 1U) != 0; }
    bool modules_ready() { return (read(layout_.modules) & 1U) != 0; }

    // Layout B arms with 0x800 and then starts with 1 on its control register. Layout A needs 1 at
    // 0x401, 1 at 0x405 and then 4 at 0x401, all on write-only registers.
    void erase() {
        if (layout_.mirrored) {
            write(layout_.control, 0x800);
            write(layout_.control, 1);
        } else {
            write(0x401, 1);
            write(0x405, 1);
            write(0x401, 4);
        }
    }
    // Layout A programs as soon as the data register is written. Layout B waits for command 4.
    void program(uint32_t address, uint32_t word) {
        write(layout_.address, address);
        write(layout_.data, word);
        if (layout_.mirrored) {
            write(layout_.control, 4);
        }
    }
    // A fetch is started by command 8 in layout A or command 2 in layout B. After the word-read
    // time, the data register holds the word.
    uint32_t fetch(uint32_t address) {
        write(layout_.address, address);
        write(layout_.control, layout_.mirrored ? 2 : 8);
        zirnsim::clock_advance(parts::kLundraWordRead);
        return read(layout_.data);
    }
    // This assembles four bytes of memory_ little-endian, the order in which program stores a
    // word.
    uint32_t memory_word(size_t at) const {
        return static_cast<uint32_t>(memory_[at]) | static_cast<uint32_t>(memory_[at + 1]) << 8 |
               static_cast<uint32_t>(memory_[at + 2]) << 16 |
               static_cast<uint32_t>(memory_[at + 3]) << 24;
    }

    std::vector<uint8_t> memory_ = std::vector<uint8_t>(zirnsim::kLundraFlashSize, 0xFF);
    std::array<uint32_t, 4> ids_{};
    zirnsim::Settings settings_;
    std::unique_ptr<zirnsim::BoardModel> board_;
    // The default matches the board's default version, which shows layout B.
    Layout layout_ = kB;
};

// Each TEST_P below runs once with kA and once with kB.
class LundraLayouts : public LundraModel, public ::testing::WithParamInterface<Layout> {};

TEST_F(LundraModel, MasterVersionRegisterDefaultsTo21AndFollowsTheOption) {
    // The context carries no master option, so the board takes its default version.
    zirnsim::BoardContext ctx;
    ctx.memory = memory_;
    ctx.settings = &settings_;
    board_ = zirnsim::make_lundra(ctx);
    EXPECT_EQ(read(kMaster), 0x3231U);
    EXPECT_EQ(read(0x420) & 1U, 1U) << "version 2.1 has layout B";

    for (const auto &[option, layoutB] :
         std::vector<std::pair<std::string, bool>>{{"0x3139", false},
                                                   {"0x3230", true},
                                                   {"0x0105", false},
                                                   {"0x0200", true},
                                                   {"0x7F3130", false}}) {
        settings_.options = {{"master", option}};
        board_ = zirnsim::make_lundra(ctx);
        // The register reads back the option value parsed as hex.
        EXPECT_EQ(read(kMaster), static_cast<uint32_t>(std::stoul(option, nullptr, 16)));
        uint32_t value = 0;
        // 0x420 exists only in layout B, 0x414 only in layout A.
        EXPECT_EQ(board_->read(kBar, 4, 0x420, value), layoutB) << option;
        EXPECT_EQ(board_->read(kBar, 4, 0x414, value), !layoutB) << option;
    }
}

TEST_F(LundraModel, OnlyThirtyTwoBitAccessesInBarZeroAtItsRegisters) {
    make(kA);
    uint32_t value = 0;
    // The register is refused when accessed through BAR 1, with an 8-bit access, or at unmapped
    // offset 0x410.
    EXPECT_FALSE(board_->read(1, 4, kMaster, value));
    EXPECT_FALSE(board_->read(kBar, 1, kMaster, value));
    EXPECT_FALSE(board_->read(kBar, 4, 0x410, value));
    EXPECT_FALSE(board_->read(kBar, 4, 0x401, value)) << "the erase registers are write-only";
    EXPECT_FALSE(board_->write(kBar, 2, 0x408, 0));
    EXPECT_FALSE(board_->write(kBar, 4, 0x420, 0)) << "a layout B register on a layout A board";
    make(kB);
    EXPECT_FALSE(board_->write(kBar, 4, 0x401, 1)) << "layout B has no erase registers";
    EXPECT_FALSE(board_->write(kBar, 4, kMaster, 1));
}

TEST_P(LundraLayouts, EraseSetsTheWholeFlashAndIsBusyForTheChipEraseTime) {
    make(GetParam());
    std::fill(memory_.begin(), memory_.end(), uint8_t{0x5A});
    EXPECT_TRUE(flash_ready());
    erase();
    // The flash is set to 0xFF at once, but the controller then reports busy for the whole
    // chip-erase time.
    EXPECT_TRUE(std::all_of(memory_.begin(), memory_.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_FALSE(flash_ready());
    zirnsim::clock_advance(parts::kLundraChipErase - 1);
    EXPECT_FALSE(flash_ready());
    zirnsim::clock_advance(1);
    EXPECT_TRUE(flash_ready());
}

TEST_F(LundraModel, LayoutAEraseNeedsItsWholeUnlockSequence) {
    struct Case {
        const char *name;
        std::vector<std::pair<uint32_t, uint32_t>> writes;
        bool erases;
    };
    // Each case except the first breaks the three-write unlock in one way, and any break leaves
    // the flash unerased.
    const std::vector<Case> cases = {
        {"whole sequence", {{0x401, 1}, {0x405, 1}, {0x401, 4}}, true},
        {"second unlock missing", {{0x401, 1}, {0x401, 4}}, false},
        {"first unlock missing", {{0x405, 1}, {0x401, 4}}, false},
        {"start at the wrong register", {{0x401, 1}, {0x405, 1}, {0x405, 4}}, false},
        {"a command between", {{0x401, 1}, {0x405, 1}, {0x404, 8}, {0x401, 4}}, false},
        {"wrong unlock value", {{0x401, 2}, {0x405, 1}, {0x401, 4}}, false},
    };
    for (const auto &c : cases) {
        make(kA);
        std::fill(memory_.begin(), memory_.end(), uint8_t{0});
        for (const auto &[offset, value] : c.writes) {
            write(offset, value);
        }
        EXPECT_EQ(memory_[0] == 0xFF, c.erases) << c.name;
        zirnsim::clock_advance(parts::kLundraChipErase);
    }
}

TEST_F(LundraModel, LayoutBEraseNeedsTheArmCommandFirst) {
    make(kB);
    std::fill(memory_.begin(), memory_.end(), uint8_t{0});
    // Start command 1 without the 0x800 arm is ignored.
    write(kB.control, 1);
    EXPECT_EQ(memory_[0], 0);
    write(kB.control, 0x800);
    write(kB.control, 2); // anything between disarms
    // The fetch just started is waited out first, because a command sent while the controller is
    // busy would be lost.
    zirnsim::clock_advance(parts::kLundraWordRead);
    write(kB.control, 1);
    EXPECT_EQ(memory_[0], 0);
    write(kB.control, 0x800);
    write(kB.control, 1);
    EXPECT_EQ(memory_[0], 0xFF);
}

TEST_P(LundraLayouts, ProgramStoresTheWordLittleEndianAndFetchReadsItBack) {
    make(GetParam());
    // The word lands in memory_ at once as 12 34 56 78. The controller then stays busy for the
    // word-program time.
    program(0x100, 0x78563412);
    EXPECT_EQ(memory_[0x100], 0x12);
    EXPECT_EQ(memory_[0x101], 0x34);
    EXPECT_EQ(memory_[0x102], 0x56);
    EXPECT_EQ(memory_[0x103], 0x78);
    EXPECT_FALSE(flash_ready());
    zirnsim::clock_advance(parts::kLundraWordProgram - 1);
    EXPECT_FALSE(flash_ready());
    zirnsim::clock_advance(1);
    EXPECT_TRUE(flash_ready());
    EXPECT_EQ(fetch(0x100), 0x78563412U);
    EXPECT_EQ(fetch(0x104), 0xFFFFFFFFU);
}

TEST_P(LundraLayouts, ProgrammingOnlyClearsBits) {
    make(GetParam());
    // 0xF0F0FF00 & 0x0FFF0FF0 is 0x00F00F00, because a program can only clear bits.
    program(0, 0xF0F0FF00);
    zirnsim::clock_advance(parts::kLundraWordProgram);
    program(0, 0x0FFF0FF0);
    zirnsim::clock_advance(parts::kLundraWordProgram);
    EXPECT_EQ(memory_word(0), 0x00F00F00U);
}

TEST_P(LundraLayouts, LowAddressBitsAreIgnoredAndHighOnesWrap) {
    make(GetParam());
    // The low two bits of 0x203 are dropped, so the word lands at 0x200. Below, the flash size + 8
    // wraps to 8.
    program(0x203, 0x11223344);
    zirnsim::clock_advance(parts::kLundraWordProgram);
    EXPECT_EQ(memory_word(0x200), 0x11223344U);
    program(static_cast<uint32_t>(zirnsim::kLundraFlashSize) + 8, 0x55667788);
    zirnsim::clock_advance(parts::kLundraWordProgram);
    EXPECT_EQ(memory_word(8), 0x55667788U);
}

TEST_P(LundraLayouts, CommandsWhileBusyAreLost) {
    make(GetParam());
    program(0, 0x12345678);
    // The second program arrives while the first still runs, so it is lost and word 4 stays
    // erased.
    program(4, 0x9ABCDEF0); // no wait: the controller still programs word 0
    zirnsim::clock_advance(parts::kLundraWordProgram);
    EXPECT_EQ(memory_word(4), 0xFFFFFFFFU);
    erase();
    // The flash is refilled after the erase to show that the program sent during the erase writes
    // nothing.
    std::fill(memory_.begin(), memory_.end(), uint8_t{0x5A});
    program(0, 0); // during the erase
    EXPECT_EQ(memory_word(0), 0x5A5A5A5AU);
    EXPECT_FALSE(flash_ready());
    write(layout_.address, 0x40);
    write(layout_.control, layout_.mirrored ? 2 : 8);
    EXPECT_NE(read(layout_.data), 0x5A5A5A5AU) << "no fetch while erasing";
}

TEST_F(LundraModel, LayoutAProgramsOnTheDataWriteAndLayoutBOnCommandFour) {
    // Layout A writes the word on the data write alone, with no command needed.
    make(kA);
    write(kA.address, 0);
    write(kA.data, 0);
    EXPECT_EQ(memory_word(0), 0U);
    make(kB);
    std::fill(memory_.begin(), memory_.end(), uint8_t{0xFF});
    write(kB.address, 0);
    write(kB.data, 0);
    EXPECT_EQ(memory_word(0), 0xFFFFFFFFU) << "layout B waits for its command";
    write(kB.control, 4);
    EXPECT_EQ(memory_word(0), 0U);
}

TEST_P(LundraLayouts, ReloadTakesEachSlotsModuleIdAndShowsBusy) {
    make(GetParam());
    const std::array<uint32_t, 4> ids = {0x53433130, 0x544C3132, 0x53493131, 0x50573130};
    std::vector<uint8_t> image(kSlotSize);
    for (size_t slot = 0; slot < 3; ++slot) {
        // Layout B boards read slot images bit-mirrored, so each byte is stored through
        // mirror_byte. Slot 3 stays erased.
        zirnsim::fill_image(image, ids[slot]);
        std::transform(image.begin(), image.end(),
                       memory_.begin() + static_cast<long>(slot * kSlotSize),
                       [&](uint8_t b) { return layout_.mirrored ? zirnsim::mirror_byte(b) : b; });
    }
    ids_ = {1, 2, 3, 4};
    EXPECT_TRUE(modules_ready());
    // Writing 1 is not the reload command, so the ids stay as preset until 2 is written.
    write(layout_.modules, 1); // not the reload command
    EXPECT_EQ(ids_[0], 1U);
    write(layout_.modules, 2);
    EXPECT_EQ(ids_, (std::array<uint32_t, 4>{ids[0], ids[1], ids[2], 0}))
        << "slot 3 holds erased flash";
    EXPECT_FALSE(modules_ready());
    zirnsim::clock_advance(parts::kLundraModuleReload - 1);
    EXPECT_FALSE(modules_ready());
    zirnsim::clock_advance(1);
    EXPECT_TRUE(modules_ready());
}

// An image stored without mirroring yields id 0 on a layout B board.
TEST_F(LundraModel, ImagesStoredUnmirroredAreNotRecognisedOnALayoutBBoard) {
    make(kB);
    std::vector<uint8_t> image(kSlotSize);
    zirnsim::fill_image(image, 0x544C3132);
    std::copy(image.begin(), image.end(), memory_.begin());
    write(kB.modules, 2);
    EXPECT_EQ(ids_[0], 0U);
}

TEST_P(LundraLayouts, StuckReadyBitsNeverClearButTheControllerWorks) {
    // Both ready bits read 0 from the start and are still 0 after an hour, yet a program still
    // writes memory_.
    make(GetParam(), {{"flash_ready_stuck", "1"}, {"module_ready_stuck", "1"}});
    EXPECT_FALSE(flash_ready());
    EXPECT_FALSE(modules_ready());
    // This is 3600 seconds expressed in nanoseconds.
    zirnsim::clock_advance(3600ULL * 1000000000);
    EXPECT_FALSE(flash_ready());
    EXPECT_FALSE(modules_ready());
    program(0, 0x01020304);
    EXPECT_EQ(memory_word(0), 0x01020304U);
}

TEST_P(LundraLayouts, ReadbackFaultFlipsTheWordAtOneAddress) {
    // Only fetches of 0x26A10 are xored: 0xFFFFFFFF ^ 0x00FF0000 gives 0xFF00FFFF, while the word
    // at 0x26A0C reads true.
    make(GetParam(), {{"readback_address", "0x26A10"}, {"readback_xor", "0x00FF0000"}});
    EXPECT_EQ(fetch(0x26A0C), 0xFFFFFFFFU);
    EXPECT_EQ(fetch(0x26A10), 0xFF00FFFFU);
    EXPECT_EQ(memory_word(0x26A10), 0xFFFFFFFFU) << "the flash itself is right";
    // Without readback_xor the flip is 1, so an erased word fetches as 0xFFFFFFFE.
    make(GetParam(), {{"readback_address", "0x10"}});
    EXPECT_EQ(fetch(0x10), 0xFFFFFFFEU) << "xor 1 by default";
}

// Each instantiated test takes its layout's name, "A" or "B", as its suffix.
INSTANTIATE_TEST_SUITE_P(BothLayouts, LundraLayouts, ::testing::Values(kA, kB),
                         [](const auto &info) { return std::string(info.param.name); });

} // namespace
