// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The KORVEL board model on its own: its local bus registers, the JEDEC
// command state machine of its flash, NOR semantics, data polling on the
// virtual clock, the sector layouts, the FPGA reload and each fault.
#include "board.h"
#include "parts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using zirnsim::Nanos;
namespace parts = zirnsim::parts;

// The model decodes its registers only in BAR 1, and accesses through BAR 0 are refused.
constexpr uint32_t kBar = 1;
// These are the data-polling status bits the tests check. DQ7 reads the complement of the pending
// data bit while busy, DQ6 toggles between reads, DQ5 flags a time-limit failure, and DQ3 is set
// once an erase has really started.
constexpr uint8_t kDq7 = 0x80;
constexpr uint8_t kDq6 = 0x40;
constexpr uint8_t kDq5 = 0x20;
constexpr uint8_t kDq3 = 0x08;
// The configuration status word reads this while an FPGA load runs, and reads zero when idle.
constexpr uint32_t kConfLoading = 0x00A00000;
// Nanos counts nanoseconds on the virtual clock, so kSecond is 1,000,000,000.
constexpr Nanos kMicro = 1000;
constexpr Nanos kMilli = 1000 * kMicro;
constexpr Nanos kSecond = 1000 * kMilli;

using Map = std::map<std::string, std::string>;

// Each test drives one KORVEL model over memory_, ids_ and settings_, and issues flash bus cycles
// through the 32-bit register at offset 0.
class KorvelModel : public ::testing::Test {
  protected:
    // The virtual clock is reset before the model is built, so every operation's elapsed time
    // counts from the same epoch in each test.
    void SetUp() override {
        zirnsim::clock_reset(zirnsim::kClockEpoch);
        make();
    }

    // Rebuilding the model resets its command state but leaves memory_, ids_ and the clock
    // untouched, so loops that need a clean flash refill memory_ themselves. The tests expect the
    // model to see later changes to memory_ and to write programs and erases into it.
    void make(const Map &options = {}, const Map &faults = {}, uint32_t type = 1) {
        settings_.options = options;
        settings_.faults = faults;
        zirnsim::BoardContext ctx;
        ctx.type = type;
        ctx.memory = memory_;
        ctx.module_ids = &ids_;
        ctx.settings = &settings_;
        board_ = zirnsim::make_korvel(ctx);
    }

    // A flash cycle is one 32-bit write at offset 0 with the data byte in bits 31..24 and the
    // address in the low bits. For example, cycle(0xAA, 0x5555) writes 0xAA005555.
    void cycle(uint8_t data, uint32_t address) {
        ASSERT_TRUE(board_->write(kBar, 4, 0, static_cast<uint32_t>(data) << 24 | address));
    }
    // This is the two-cycle unlock that every command sequence starts with: 0xAA at 0x5555, then
    // 0x55 at 0x2AAA.
    void unlock() {
        cycle(0xAA, 0x5555);
        cycle(0x55, 0x2AAA);
    }
    // The command codes used below are 0x90 for identification, 0xF0 for reset, 0xA0 for byte
    // program and 0x80 for erase setup.
    void command(uint8_t cmd) {
        unlock();
        cycle(cmd, 0x5555);
    }
    // The program starts on the data cycle, and its address becomes the address that data polling
    // reports on.
    void program(uint32_t address, uint8_t data) {
        command(0xA0);
        cycle(data, address);
    }
    // Erase setup is the 0x80 command followed by a second unlock. A 0x10 cycle at 0x5555 then
    // selects chip erase, and 0x30 cycles at sector addresses select sector erase.
    void erase_prefix() {
        command(0x80);
        unlock();
    }
    void chip_erase() {
        erase_prefix();
        cycle(0x10, 0x5555);
    }
    // The clock does not move between these cycles, so every listed sector falls inside the same
    // sector-erase window.
    void sector_erase(std::initializer_list<uint32_t> addresses) {
        erase_prefix();
        for (const uint32_t a : addresses) {
            cycle(0x30, a);
        }
    }
    // The read address register sits at offset 4 and accepts only 32-bit writes. Reading it is
    // refused.
    void set_read_address(uint32_t address) { ASSERT_TRUE(board_->write(kBar, 4, 4, address)); }
    // The value is seeded with 0xDEAD, so a read that reports success without storing a byte-sized
    // value fails the EXPECT_LE.
    uint8_t data() {
        uint32_t value = 0xDEAD;
        EXPECT_TRUE(board_->read(kBar, 1, 3, value));
        EXPECT_LE(value, 0xFFU);
        return static_cast<uint8_t>(value);
    }
    uint8_t read_at(uint32_t address) {
        set_read_address(address);
        return data();
    }
    // A 32-bit read at offset 0 returns the configuration status, while a write to the same offset
    // is a flash cycle.
    uint32_t conf_status() {
        uint32_t value = 0xDEAD;
        EXPECT_TRUE(board_->read(kBar, 4, 0, value));
        return value;
    }
    // The model works on the virtual clock alone, so an operation finishes only once this has
    // moved past its duration.
    static void advance(Nanos delta) { zirnsim::clock_advance(delta); }
    // These helpers touch memory_ directly, bypassing the model, over the half-open range [from,
    // to).
    void fill(uint32_t from, uint32_t to, uint8_t value) {
        std::fill(memory_.begin() + from, memory_.begin() + to, value);
    }
    bool all_are(uint32_t from, uint32_t to, uint8_t value) {
        return std::all_of(memory_.begin() + from, memory_.begin() + to,
                           [value](uint8_t b) { return b == value; });
    }

    // The flash starts fully erased, as 0xFF in every byte.
    std::vector<uint8_t> memory_ = std::vector<uint8_t>(zirnsim::kKorvelFlashSize, 0xFF);
    // A reload writes the module id of each of the four slots here.
    std::array<uint32_t, 4> ids_{};
    zirnsim::Settings settings_;
    std::unique_ptr<zirnsim::BoardModel> board_;
};

// --- Registers ---------------------------------------------------------------

TEST_F(KorvelModel, DecodesOnlyItsRegisters) {
    // Only these forms are decoded: a 32-bit read or write at offset 0, an 8-bit read of the data
    // byte at offset 3, and a 32-bit write of the read address at offset 4.
    uint32_t value = 0;
    EXPECT_FALSE(board_->read(0, 1, 3, value)) << "BAR 0";
    EXPECT_FALSE(board_->read(kBar, 4, 3, value)) << "32-bit read of the data byte";
    EXPECT_FALSE(board_->read(kBar, 1, 0, value)) << "8-bit read of the status";
    EXPECT_FALSE(board_->read(kBar, 4, 4, value)) << "read of the read address register";
    EXPECT_FALSE(board_->write(0, 4, 0, 0xAA005555)) << "BAR 0";
    EXPECT_FALSE(board_->write(kBar, 1, 0, 0xAA)) << "8-bit cycle";
    EXPECT_FALSE(board_->write(kBar, 4, 8, 0)) << "unmapped offset";
    EXPECT_FALSE(board_->write(kBar, 4, 3, 0)) << "write of the data byte";
}

TEST_F(KorvelModel, ReadsTheByteAtTheReadAddress) {
    memory_[0x1234] = 0x5A;
    memory_[0xFFFFF] = 0x11;
    EXPECT_EQ(read_at(0x1234), 0x5A);
    EXPECT_EQ(data(), 0x5A) << "the address stays until written again";
    EXPECT_EQ(read_at(0xFFFFF), 0x11);
    // Address bit 20 is dropped, so 0x101234 reads the byte at 0x1234.
    EXPECT_EQ(read_at(0x100000 | 0x1234), 0x5A) << "20 address lines";
}

// Each flash cycle also loads its own address into the read address, so the next data read shows
// the byte there.
TEST_F(KorvelModel, AFlashCycleDrivesTheReadAddress) {
    memory_[0x5555] = 0x12;
    memory_[0x2AAA] = 0x34;
    set_read_address(0x10);
    cycle(0xAA, 0x5555);
    EXPECT_EQ(data(), 0x12);
    cycle(0x55, 0x2AAA);
    EXPECT_EQ(data(), 0x34);
    // A half-entered unlock still leaves the part in read mode, so 0x10 shows its erased value.
    EXPECT_EQ(read_at(0x10), 0xFF);
}

TEST_F(KorvelModel, ConfigurationStatusIsClearWhenIdle) {
    EXPECT_EQ(conf_status(), 0U);
}

// --- Identification ----------------------------------------------------------

TEST_F(KorvelModel, IdentificationModeShowsTheIdentificationBytes) {
    // Each case gives board options together with the bytes expected at addresses 0 and 1 in
    // identification mode.
    struct Case {
        Map options;
        uint8_t at0;
        uint8_t at1;
    };
    // With no options, the part reports 0x01 and device code 0x00. The flash_id and device_code
    // options replace these bytes and are read as hex here.
    const std::vector<Case> cases = {
        {{}, 0x01, 0x00},
        {{{"flash_id", "0x40"}}, 0x40, 0x00},
        {{{"flash_id", "0xFF"}, {"device_code", "0xD5"}}, 0xFF, 0xD5},
    };
    for (const auto &c : cases) {
        make(c.options);
        // Address 0 holds 0x77, which is not an identification byte, so it shows when the part has
        // returned to read mode.
        memory_[0] = 0x77;
        command(0x90);
        EXPECT_EQ(read_at(0), c.at0);
        EXPECT_EQ(read_at(1), c.at1);
        EXPECT_EQ(read_at(2), 0x00) << "no sector protected";
        cycle(0xF0, 0x5555); // a lone reset leaves identification mode
        EXPECT_EQ(read_at(0), 0x77);
        command(0x90);
        command(0xF0); // and so does the three-cycle reset
        EXPECT_EQ(read_at(0), 0x77);
    }
}

// Each broken unlock drops the sequence, so the following 0x90 is just a lone cycle, and address 0
// keeps showing 0x77.
TEST_F(KorvelModel, WrongUnlockSequencesAreDropped) {
    memory_[0] = 0x77;
    cycle(0xAA, 0x5555);
    cycle(0x55, 0x2AAB); // wrong address
    cycle(0x90, 0x5555);
    EXPECT_EQ(read_at(0), 0x77);
    cycle(0xAA, 0x5555);
    cycle(0x54, 0x2AAA); // wrong data
    cycle(0x90, 0x5555);
    EXPECT_EQ(read_at(0), 0x77);
    unlock();
    cycle(0x90, 0x5554); // command at the wrong address
    EXPECT_EQ(read_at(0), 0x77);
}

// Identification mode still accepts a full command sequence. Once the program finishes, the part
// is in read mode, so address 0 shows its erased 0xFF rather than an id.
TEST_F(KorvelModel, TakesCommandsInIdentificationMode) {
    command(0x90);
    program(0x100, 0x42);
    advance(parts::kKorvelLargeProgramTime);
    EXPECT_EQ(read_at(0), 0xFF) << "a finished operation leaves read mode";
    EXPECT_EQ(memory_[0x100], 0x42);
}

// --- Byte program --------------------------------------------------------------

TEST_F(KorvelModel, ProgramPollsWithTheComplementOfBit7ThenShowsTrueData) {
    struct Case {
        uint8_t flash_id;
        Nanos program_time;
        uint8_t data;
    };
    // Flash id 0x01 uses the large part's program time and 0x40 the small part's. The data values
    // cover both polarities of bit 7.
    const std::vector<Case> cases = {
        {0x01, parts::kKorvelLargeProgramTime, 0x5A},
        {0x01, parts::kKorvelLargeProgramTime, 0x80},
        {0x40, parts::kKorvelSmallProgramTime, 0x7F},
        {0x40, parts::kKorvelSmallProgramTime, 0xC3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "data " << int{c.data});
        // make keeps memory_, so it is re-erased here; otherwise the previous case's byte at
        // 0x1234 would already be programmed.
        std::fill(memory_.begin(), memory_.end(), 0xFF);
        // to_string gives decimal text such as "64", so flash_id is accepted in decimal as well as
        // hex.
        make({{"flash_id", std::to_string(c.flash_id)}});
        program(0x1234, c.data);
        // For example, with data 0x5A, ~0x5A & 0x80 is 0x80, so DQ7 reads 1 while busy. With data
        // 0x80, DQ7 reads 0.
        const uint8_t busy_dq7 = static_cast<uint8_t>(~c.data & kDq7);
        const uint8_t first = data();
        const uint8_t second = data();
        EXPECT_EQ(first & kDq7, busy_dq7);
        EXPECT_EQ(first & kDq5, 0);
        EXPECT_NE(first & kDq6, second & kDq6) << "DQ6 toggles";
        EXPECT_EQ(memory_[0x1234], 0xFF) << "not yet";
        // This pins the boundary: the part is still busy at program_time - 1 and done exactly at
        // program_time.
        advance(c.program_time - 1);
        EXPECT_EQ(data() & kDq7, busy_dq7);
        advance(1);
        EXPECT_EQ(data(), c.data) << "true data at the programmed address";
        EXPECT_EQ(memory_[0x1234], c.data);
    }
}

TEST_F(KorvelModel, ProgramOnlyClearsBits) {
    // Programming 0xF0 with 0x30 only clears bits, because 0xF0 & 0x30 is 0x30.
    memory_[0x10] = 0xF0;
    program(0x10, 0x30); // only clears
    advance(parts::kKorvelLargeProgramTime);
    EXPECT_EQ(data(), 0x30);
    EXPECT_EQ(memory_[0x10], 0x30);
}

TEST_F(KorvelModel, AProgramThatNeedsAOneRaisesDq5AtThePartsLimit) {
    // 0x0F & 0xF5 is 0x05, but bits 7..4 of 0xF5 would need a 0 to become a 1, so the operation
    // cannot finish. It runs until kKorvelProgramLimit, showing DQ7 as ~1 = 0.
    memory_[0x10] = 0x0F;
    program(0x10, 0xF5); // bits 7..4 would have to become 1
    advance(parts::kKorvelProgramLimit - 1);
    EXPECT_EQ(data() & (kDq7 | kDq5), 0) << "still trying: DQ7 = ~1, no DQ5";
    advance(1);
    const uint8_t status = data();
    EXPECT_EQ(status & kDq5, kDq5);
    EXPECT_EQ(status & kDq7, 0);
    // Once DQ5 is raised, the part stays in that failed status for good and never shows true data.
    advance(100 * kSecond);
    EXPECT_EQ(data() & (kDq7 | kDq5), kDq5) << "never completes";
    EXPECT_EQ(memory_[0x10], 0x05) << "the bits it could clear are cleared";
    // The next command sequence starts afresh.
    program(0x11, 0x00);
    advance(parts::kKorvelLargeProgramTime);
    EXPECT_EQ(data(), 0x00);
    EXPECT_EQ(memory_[0x11], 0x00);
}

// The chip erase is busy, so the program and reset cycles are ignored, and 0x20 ends up erased
// rather than programmed.
TEST_F(KorvelModel, IgnoresTheBusWhileAnOperationRuns) {
    chip_erase();
    program(0x20, 0x00);
    cycle(0xF0, 0x5555);
    advance(parts::kKorvelLargeChipEraseTime);
    EXPECT_EQ(read_at(0x20), 0xFF) << "the program during the erase was ignored";
}

// --- Erase --------------------------------------------------------------------

TEST_F(KorvelModel, ChipEraseErasesEverything) {
    struct Case {
        uint8_t flash_id;
        Nanos duration;
    };
    for (const Case c : {Case{0x01, parts::kKorvelLargeChipEraseTime},
                         Case{0x40, parts::kKorvelSmallChipEraseTime}}) {
        make({{"flash_id", std::to_string(c.flash_id)}});
        // The flash is zeroed first so that the erase becomes visible in memory_.
        fill(0, static_cast<uint32_t>(memory_.size()), 0x00);
        chip_erase();
        const uint8_t status = data();
        // A chip erase starts at once with DQ3 set and no sector-erase window. DQ7 reads 0, the
        // complement of the erased bit.
        EXPECT_EQ(status & (kDq7 | kDq5 | kDq3), kDq3) << "DQ7 0 while erasing";
        advance(c.duration - 1);
        EXPECT_EQ(data() & kDq7, 0);
        // The erase reaches memory_ only when its time is over, so the flash still holds zeros one
        // nanosecond before the end.
        EXPECT_TRUE(all_are(0, 0x1000, 0x00));
        advance(1);
        EXPECT_EQ(data(), 0xFF);
        EXPECT_TRUE(all_are(0, static_cast<uint32_t>(memory_.size()), 0xFF));
    }
}

TEST_F(KorvelModel, SectorEraseCyclesNameSectorsOfThePart) {
    struct Case {
        uint8_t flash_id;
        uint32_t cycle_address;
        uint32_t first;
        uint32_t end;
        Nanos duration;
    };
    // Worked examples: on the small part, 0x12FF keeps bits 15..8, 0x12, and so erases
    // 0x12000..0x13000. On the large part, 0xFFFFF keeps bits 19..14, 0x3F, and so erases
    // 0xFC000..0x100000.
    const std::vector<Case> cases = {
        // Small-sector part: address bits 15..8 name a 4 KiB sector.
        {0x40, 0x0000, 0x00000, 0x01000, parts::kKorvelSmallSectorEraseTime},
        {0x40, 0x1200, 0x12000, 0x13000, parts::kKorvelSmallSectorEraseTime},
        {0x40, 0xFF00, 0xFF000, 0x100000, parts::kKorvelSmallSectorEraseTime},
        {0x40, 0x12FF, 0x12000, 0x13000, parts::kKorvelSmallSectorEraseTime},
        // Other parts: address bits 19..14 name a 16 KiB sector.
        {0x01, 0x00000, 0x00000, 0x04000, parts::kKorvelLargeSectorEraseTime},
        {0x01, 0x1C000, 0x1C000, 0x20000, parts::kKorvelLargeSectorEraseTime},
        {0x01, 0xFFFFF, 0xFC000, 0x100000, parts::kKorvelLargeSectorEraseTime},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "id " << int{c.flash_id} << " cycle " << c.cycle_address);
        make({{"flash_id", std::to_string(c.flash_id)}});
        fill(0, static_cast<uint32_t>(memory_.size()), 0x00);
        sector_erase({c.cycle_address});
        // While the window is open, the part is busy with DQ3 still clear, because more 0x30
        // cycles may still join the erase.
        EXPECT_EQ(data() & (kDq7 | kDq3), 0) << "in the sector-erase window";
        // The erase time starts counting only when the window closes, so the part is still busy at
        // window + duration - 1.
        advance(parts::kKorvelSectorEraseWindow);
        EXPECT_EQ(data() & (kDq7 | kDq3), kDq3) << "erasing";
        advance(c.duration - 1);
        EXPECT_EQ(data() & kDq7, 0);
        advance(1);
        EXPECT_EQ(read_at(c.first), 0xFF) << "read mode again";
        EXPECT_TRUE(all_are(c.first, c.end, 0xFF));
        // Only the named sector changes. The bytes below and above it stay zero.
        EXPECT_TRUE(all_are(0, c.first, 0x00));
        EXPECT_TRUE(all_are(c.end, static_cast<uint32_t>(memory_.size()), 0x00));
    }
}

// Eight 16 KiB sectors from 0 to 0x1C000 are queued. Each wait stops one nanosecond short of the
// window, so the window never closes between cycles.
TEST_F(KorvelModel, FurtherSectorCyclesInTheWindowJoinTheErase) {
    fill(0, static_cast<uint32_t>(memory_.size()), 0x00);
    erase_prefix();
    for (uint32_t a = 0; a < 0x20000; a += 0x4000) {
        cycle(0x30, a);
        advance(parts::kKorvelSectorEraseWindow - 1); // each cycle restarts the window
    }
    // This closes the window. The queued erase then takes eight times the per-sector time.
    advance(1);
    advance(8 * parts::kKorvelLargeSectorEraseTime - 1);
    EXPECT_EQ(data() & kDq7, 0);
    advance(1);
    EXPECT_EQ(data(), 0xFF);
    EXPECT_TRUE(all_are(0, 0x20000, 0xFF));
    EXPECT_TRUE(all_are(0x20000, static_cast<uint32_t>(memory_.size()), 0x00));
}

// After the window the erase is already running, so a later 0x30 cycle is ignored, and only sector
// 0 is erased.
TEST_F(KorvelModel, ASectorCycleAfterTheWindowIsIgnored) {
    fill(0, static_cast<uint32_t>(memory_.size()), 0x00);
    sector_erase({0x0000});
    advance(parts::kKorvelSectorEraseWindow);
    cycle(0x30, 0x4000);
    advance(2 * parts::kKorvelLargeSectorEraseTime);
    // The ignored cycle still set the read address to 0x4000, whose byte stays 0x00.
    EXPECT_EQ(data(), 0x00) << "read mode at the ignored cycle's address";
    EXPECT_TRUE(all_are(0, 0x4000, 0xFF));
    EXPECT_TRUE(all_are(0x4000, 0x8000, 0x00));
}

// Any cycle other than 0x30 inside the window abandons the erase, so nothing is erased even after
// 10 s, and the part returns to read mode.
TEST_F(KorvelModel, AnotherCycleInTheWindowAbortsTheErase) {
    fill(0, static_cast<uint32_t>(memory_.size()), 0x00);
    sector_erase({0x0000});
    cycle(0xAA, 0x5555);
    advance(10 * kSecond);
    EXPECT_EQ(data(), 0x00) << "read mode at the cycle's address";
    EXPECT_TRUE(all_are(0, static_cast<uint32_t>(memory_.size()), 0x00));
}

TEST_F(KorvelModel, BothEraseVariantsOfTheToolCoverAFullUpdate) {
    // The update covers the first 4 * 200000 = 800000 bytes of the flash.
    constexpr uint32_t kUpdateEnd = 4 * 200000;
    // Small-sector part: 256 sector commands at s << 8.
    make({{"flash_id", "0x40"}});
    fill(0, static_cast<uint32_t>(memory_.size()), 0x00);
    // The small part is left in identification mode, which must still accept each sector erase
    // sequence.
    command(0x90);
    // s << 8 puts the sector number in address bits 15..8, so 256 sectors of 4 KiB cover the whole
    // flash.
    for (uint32_t s = 0; s < 256; ++s) {
        sector_erase({s << 8});
        advance(parts::kKorvelSectorEraseWindow + parts::kKorvelSmallSectorEraseTime);
        EXPECT_EQ(data(), 0xFF);
    }
    EXPECT_TRUE(all_are(0, static_cast<uint32_t>(memory_.size()), 0xFF));
    // Other part: reset, chip erase, then the eight sectors.
    make({{"flash_id", "0x01"}});
    fill(0, static_cast<uint32_t>(memory_.size()), 0x00);
    command(0xF0);
    chip_erase();
    advance(parts::kKorvelLargeChipEraseTime);
    // After the chip erase, the eight 16 KiB sectors from 0 to 0x20000 are erased again, all
    // queued in one window.
    sector_erase({0x0000, 0x4000, 0x8000, 0xC000, 0x10000, 0x14000, 0x18000, 0x1C000});
    advance(parts::kKorvelSectorEraseWindow + 8 * parts::kKorvelLargeSectorEraseTime);
    EXPECT_EQ(data(), 0xFF);
    EXPECT_TRUE(all_are(0, kUpdateEnd, 0xFF));
}

TEST_F(KorvelModel, TimingOptionsReplaceThePartsFigures) {
    // The option values are in nanoseconds and replace the part's times. The sector erase still
    // waits out its window first.
    make({{"program_ns", "1000"}, {"sector_erase_ns", "2000"}, {"chip_erase_ns", "3000"}});
    program(0x10, 0x00);
    advance(999);
    // Programming 0x00 shows DQ7 as ~0 = 1 while busy. During an erase, DQ7 reads 0.
    EXPECT_EQ(data() & kDq7, kDq7);
    advance(1);
    EXPECT_EQ(data(), 0x00);
    sector_erase({0x0000});
    advance(parts::kKorvelSectorEraseWindow + 1999);
    EXPECT_EQ(data() & kDq7, 0);
    advance(1);
    EXPECT_EQ(data(), 0xFF);
    chip_erase();
    advance(2999);
    EXPECT_EQ(data() & kDq7, 0);
    advance(1);
    EXPECT_EQ(data(), 0xFF);
}

// --- Reload ---------------------------------------------------------------------

TEST_F(KorvelModel, ReloadLoadsEachSlotFromItsPartOfTheFlash) {
    // Board types 0 and 1 have their own image size, and slot n's image starts at n * size in the
    // flash.
    for (const uint32_t type : {0U, 1U}) {
        SCOPED_TRACE(testing::Message() << "type " << type);
        make({}, {}, type);
        const uint32_t size = zirnsim::kImageSize[type];
        std::fill(memory_.begin(), memory_.end(), 0xFF);
        const std::array<const char *, 3> modules = {"SC10", "TL12", "PW10"};
        for (uint32_t slot = 0; slot < 3; ++slot) {
            zirnsim::fill_image(std::span<uint8_t>(memory_).subspan(slot * size, size),
                                zirnsim::module_id_from_text(modules[slot]));
        }
        // Slot 3 holds no image.
        ids_ = {1, 2, 3, 4};
        // The reload command is a write at offset 0 with bit 23 set and a zero data byte.
        ASSERT_TRUE(board_->write(kBar, 4, 0, 0x00800000));
        // The load takes size bytes times 8 bits, divided by the configuration clock in Hz, and is
        // expressed in nanoseconds.
        const Nanos load = static_cast<Nanos>(size) * 8 * kSecond / parts::kKorvelConfigClockHz;
        EXPECT_EQ(conf_status(), kConfLoading);
        advance(load - 1);
        EXPECT_EQ(conf_status(), kConfLoading);
        advance(1);
        EXPECT_EQ(conf_status(), 0U);
        EXPECT_EQ(ids_[0], zirnsim::module_id_from_text("SC10"));
        EXPECT_EQ(ids_[1], zirnsim::module_id_from_text("TL12"));
        EXPECT_EQ(ids_[2], zirnsim::module_id_from_text("PW10"));
        EXPECT_EQ(ids_[3], 0U);
    }
}

// timing_factor slows the FPGA load only where timing_factor_on names it.
TEST_F(KorvelModel, TheTimingFactorSlowsTheLoadWhereItIsNamed) {
    const Nanos load =
        static_cast<Nanos>(zirnsim::kImageSize[1]) * 8 * kSecond / parts::kKorvelConfigClockHz;
    // With "load" named, a timing_factor of 3 triples the load time. With only "erase,program"
    // named, the load keeps its normal time.
    for (const auto &[kinds, expected] :
         {std::pair<std::string, Nanos>{"load", 3 * load}, {"erase,program", load}}) {
        SCOPED_TRACE(kinds);
        make({{"timing_factor", "3"}, {"timing_factor_on", kinds}});
        ASSERT_TRUE(board_->write(kBar, 4, 0, 0x00800000));
        advance(expected - 1);
        EXPECT_EQ(conf_status(), kConfLoading);
        advance(1);
        EXPECT_EQ(conf_status(), 0U);
    }
}

// The reload write does not break the pending unlock, so the 0x90 that follows still enters
// identification mode. Address 0 therefore reads the id 0x01 instead of 0x77.
TEST_F(KorvelModel, TheReloadCommandIsNoFlashCycle) {
    unlock();
    ASSERT_TRUE(board_->write(kBar, 4, 0, 0x00800000));
    cycle(0x90, 0x5555);
    memory_[0] = 0x77;
    EXPECT_EQ(read_at(0), 0x01) << "the unlock sequence went on across the reload";
}

// --- Faults -----------------------------------------------------------------------

TEST_F(KorvelModel, StuckPartNeverCompletesAndNeverRaisesDq5) {
    // Under the stuck fault, a program that would succeed stays busy forever with DQ7 = ~0 = 1 and
    // leaves the flash unwritten.
    make({}, {{"stuck", "1"}});
    memory_[0x10] = 0x00;
    program(0x20, 0x00); // would work
    advance(100 * kSecond);
    EXPECT_EQ(data() & (kDq7 | kDq5), kDq7);
    EXPECT_EQ(memory_[0x20], 0xFF);

    // Programming 0xFF over 0x00 would normally end in DQ5, but the stuck part shows DQ7 = ~1 = 0
    // without DQ5.
    make({}, {{"stuck", "1"}});
    program(0x10, 0xFF); // would fail with DQ5
    advance(100 * kSecond);
    EXPECT_EQ(data() & (kDq7 | kDq5), 0);

    // make keeps memory_, so byte 0x10 is still 0x00. Its survival shows that the stuck sector
    // erase never erased anything.
    make({}, {{"stuck", "1"}});
    sector_erase({0});
    advance(100 * kSecond);
    EXPECT_EQ(data() & (kDq7 | kDq5), 0);
    EXPECT_EQ(memory_[0x10], 0x00);
}

TEST_F(KorvelModel, Dq5AddressFailsItsFirstPrograms) {
    struct Case {
        Map faults;
        int failures;
    };
    // The address is accepted in hex or decimal, and 4660 is 0x1234. Zero attempts means nothing
    // fails. Without dq5_attempts, every program at the address fails, which is seven here.
    const std::vector<Case> cases = {
        {{{"dq5_address", "0x1234"}, {"dq5_attempts", "2"}}, 2},
        {{{"dq5_address", "4660"}, {"dq5_attempts", "0"}}, 0},
        {{{"dq5_address", "0x1234"}}, 7}, // every program
    };
    for (const auto &c : cases) {
        make({}, c.faults);
        memory_[0x1234] = 0xFF;
        for (int attempt = 0; attempt < 7; ++attempt) {
            SCOPED_TRACE(testing::Message() << "attempt " << attempt);
            program(0x1234, 0x5A);
            // A failing program raises DQ5 at the part's limit, so one wait of kKorvelProgramLimit
            // covers both outcomes.
            advance(parts::kKorvelProgramLimit);
            if (attempt < c.failures) {
                // A failed attempt shows DQ7 = ~0x5A bit 7 = 1 together with DQ5.
                EXPECT_EQ(data() & (kDq7 | kDq5), kDq7 | kDq5);
                EXPECT_EQ(memory_[0x1234], 0xFF) << "the weak cell took nothing";
            } else {
                EXPECT_EQ(data(), 0x5A);
                EXPECT_EQ(memory_[0x1234], 0x5A);
                // Once one program succeeds, the loop stops.
                break;
            }
        }
        program(0x1235, 0x00); // other addresses are fine
        advance(parts::kKorvelLargeProgramTime);
        EXPECT_EQ(data(), 0x00);
        EXPECT_EQ(memory_[0x1235], 0x00);
    }
}

TEST_F(KorvelModel, ReadbackFaultFlipsTheByteReadThroughTheReadAddress) {
    struct Case {
        Map faults;
        uint8_t expected;
    };
    // The default xor is 0x01, so 0x5A reads as 0x5B. An xor of 0xFF turns 0x5A into 0xA5.
    const std::vector<Case> cases = {
        {{{"readback_address", "0x100"}}, 0x5B},
        {{{"readback_address", "0x100"}, {"readback_xor", "0xFF"}}, 0xA5},
    };
    for (const auto &c : cases) {
        make({}, c.faults);
        memory_[0x100] = 0x5A;
        memory_[0x101] = 0x5A;
        EXPECT_EQ(read_at(0x100), c.expected);
        EXPECT_EQ(read_at(0x101), 0x5A);
        cycle(0x00, 0x100); // a lone cycle: read mode at 0x100, but through the cycle
        // The flip applies only to reads through the read address register. A read address set by
        // a cycle shows the true byte, and the flash itself is never changed.
        EXPECT_EQ(data(), 0x5A);
        EXPECT_EQ(memory_[0x100], 0x5A);
    }
}

// The status reads as loading from the start and stays so after the load time. The load itself
// still runs and sets the slot-0 id.
TEST_F(KorvelModel, ConfDoneStuckKeepsTheStatusBitsButTheFpgasLoad) {
    make({}, {{"confdone_stuck", "1"}});
    zirnsim::fill_image(std::span<uint8_t>(memory_).subspan(0, zirnsim::kImageSize[1]),
                        zirnsim::module_id_from_text("TL12"));
    EXPECT_EQ(conf_status(), kConfLoading);
    ASSERT_TRUE(board_->write(kBar, 4, 0, 0x00800000));
    advance(10 * kSecond);
    EXPECT_EQ(conf_status(), kConfLoading);
    EXPECT_EQ(ids_[0], zirnsim::module_id_from_text("TL12"));
}

// With this fault, only the 8-bit data read fails and leaves value untouched. The 32-bit status
// read still works.
TEST_F(KorvelModel, FailStatusReadsFailsTheDataByteOnly) {
    make({}, {{"fail_status_reads", "1"}});
    uint32_t value = 0x1234;
    EXPECT_FALSE(board_->read(kBar, 1, 3, value));
    EXPECT_EQ(value, 0x1234U);
    EXPECT_EQ(conf_status(), 0U);
}

// The result is 0x15A, the byte 0x5A with the option's bit 8 driven above it. board_->read is used
// directly because data() would reject a value wider than a byte.
TEST_F(KorvelModel, WideDataDrivesTheUpperDataLines) {
    make({}, {{"wide_data", "0x100"}});
    memory_[0x10] = 0x5A;
    set_read_address(0x10);
    uint32_t value = 0;
    EXPECT_TRUE(board_->read(kBar, 1, 3, value));
    EXPECT_EQ(value, 0x15AU);
}

TEST_F(KorvelModel, StatusScriptAnswersDataPollingReads) {
    // The script entries are hex or decimal values, and "v*n" repeats v n times. Each data-polling
    // read takes the next entry, while plain read-mode reads take none.
    make({}, {{"status_script", "0x20,0x80,7,0x1FF,0x11*3"}});
    memory_[0x10] = 0x33;
    EXPECT_EQ(read_at(0x10), 0x33) << "not a data polling read";
    program(0x20, 0x00);
    EXPECT_EQ(data(), 0x20);
    EXPECT_EQ(data(), 0x80);
    EXPECT_EQ(data(), 0x07);
    uint32_t wide = 0;
    EXPECT_TRUE(board_->read(kBar, 1, 3, wide));
    EXPECT_EQ(wide, 0x1FFU) << "wider than a byte";
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(data(), 0x11);
    }
    // With the script used up, the part's own status shows again: programming 0x00 gives DQ7 = 1
    // until the time passes.
    EXPECT_EQ(data() & kDq7, kDq7) << "the script is used up: the part's status";
    advance(parts::kKorvelLargeProgramTime);
    EXPECT_EQ(data(), 0x00);
}

TEST_F(KorvelModel, RefusesMalformedSettingsAndAWrongMemory) {
    // The refused settings are a flash id over one byte, a negative time, an empty script entry, a
    // repeat without a count, a repeat of 2000000, a value over 32 bits, an xor over one byte, and
    // a negative wide_data.
    EXPECT_THROW(make({{"flash_id", "0x100"}}), std::invalid_argument);
    EXPECT_THROW(make({{"program_ns", "-1"}}), std::invalid_argument);
    EXPECT_THROW(make({}, {{"status_script", "0x20,,0x80"}}), std::invalid_argument);
    EXPECT_THROW(make({}, {{"status_script", "0x20*"}}), std::invalid_argument);
    EXPECT_THROW(make({}, {{"status_script", "0x20*2000000"}}), std::invalid_argument);
    EXPECT_THROW(make({}, {{"status_script", "0x100000000"}}), std::invalid_argument);
    EXPECT_THROW(make({}, {{"readback_xor", "256"}}), std::invalid_argument);
    EXPECT_THROW(make({}, {{"wide_data", "-1"}}), std::invalid_argument);
    // A memory of 4096 bytes is not the flash size, so the model refuses it.
    std::vector<uint8_t> small(4096, 0xFF);
    zirnsim::BoardContext ctx;
    ctx.memory = small;
    EXPECT_THROW(zirnsim::make_korvel(ctx), std::invalid_argument);
}

} // namespace
