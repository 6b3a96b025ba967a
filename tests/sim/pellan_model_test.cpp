// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The PELLAN board model on its own: device selection, the EPCS modes and
// their data position, the erase for programming, page programming with NOR
// semantics and busy times on the virtual clock, capacity, the reload of all
// modules, the load-module engine and each fault.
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

// Index of the BAR that every register access in these tests goes through;
// MasterVersionAndBusErrors checks that a read on BAR 1 is refused.
constexpr uint32_t kBar = 0;
// Register offsets within BAR 0. The command, data and select registers lie at 0x440, 0x444 and
// 0x448, and a write to 0x44C right after them is refused.
constexpr uint32_t kMaster = 0x400;
constexpr uint32_t kLoadControl = 0x404;
constexpr uint32_t kLoadStatus = 0x408;
constexpr uint32_t kCommand = 0x440;
constexpr uint32_t kData = 0x444;
constexpr uint32_t kSelect = 0x448;
// Bytes per device in memory_: device n, counted from 1, occupies [(n - 1) * kDevice, n *
// kDevice), which is the slice that device_memory returns.
constexpr size_t kDevice = zirnsim::kPellanDeviceSize;
constexpr size_t kEraseRegion = 3 * parts::kEpcsSectorSize; // sectors a 158224-byte image uses
// The sector erase stays busy for one sector-erase time per erased sector, so busy clears exactly
// when this total has passed.
constexpr Nanos kEraseTime = 3 * parts::kEpcsSectorErase;

// Each test starts from a reset virtual clock and a new board. The board works on the shared byte
// buffer memory_, which holds all four devices, and reports module ids into ids_. Tests inspect
// both directly.
class PellanModel : public ::testing::Test {
  protected:
    void SetUp() override {
        // Busy deadlines are measured on this clock, so resetting it makes every clock_advance in
        // a test count from a known point.
        zirnsim::clock_reset(zirnsim::kClockEpoch);
        make();
    }

    // Rebuilds the board with new fault and option maps. memory_ and ids_ are members and outlive
    // the board, so bytes programmed before a make are still there afterwards; the readback-fault
    // test relies on this.
    void make(Map faults = {}, Map options = {}) {
        settings_.options = std::move(options);
        settings_.faults = std::move(faults);
        zirnsim::BoardContext ctx;
        // Board type 4, the same index the erase test uses to look up the image size in
        // kImageSize.
        ctx.type = 4;
        ctx.memory = memory_;
        ctx.module_ids = &ids_;
        ctx.settings = &settings_;
        board_ = zirnsim::make_pellan(ctx);
    }

    uint32_t read(uint32_t offset) {
        // Seeded with a marker value so that a failed read, which may leave value untouched, is
        // not mistaken for a real register value.
        uint32_t value = 0xDEADBEEF;
        EXPECT_TRUE(board_->read(kBar, 4, offset, value)) << std::hex << offset;
        return value;
    }
    void write(uint32_t offset, uint32_t value) {
        EXPECT_TRUE(board_->write(kBar, 4, offset, value)) << std::hex << offset;
    }
    // Bit 0 of the command register reads as the EPCS busy flag.
    bool busy() { return (read(kCommand) & 1U) != 0; }
    // Bit 0 of the load control register reads as the load engine's busy flag.
    bool load_busy() { return (read(kLoadControl) & 1U) != 0; }
    // Device n is selected by writing 2n + 1, so device 3 is selected with 7. Other values select
    // nothing, as SelectValuesOtherThanTwoNPlusOneSelectNothing checks.
    void select(size_t device) { write(kSelect, static_cast<uint32_t>(2 * device + 1)); }
    // Advances the clock by one hour, 3.6e12 ns, which is enough for each busy period these tests
    // wait on.
    void wait() { zirnsim::clock_advance(3600ULL * 1000000000); }

    // Selects device n, erases and programs `bytes` from its start.
    void program(size_t device, const std::vector<uint8_t> &bytes) {
        write(kSelect, 0);
        select(device);
        // Command 0x81 erases the image region of the selected device, and the wait lets the erase
        // finish before any byte is written.
        write(kCommand, 0x81);
        wait();
        // Command 0x05 enters write mode at byte 0. Every 256th byte programs a page and sets
        // busy, and a byte written while busy is lost, so the loop polls in 1 µs steps until busy
        // clears.
        write(kCommand, 0x05);
        for (const uint8_t b : bytes) {
            write(kData, b);
            while (busy()) {
                zirnsim::clock_advance(1000);
            }
        }
        // Command 0x01 leaves the mode and flushes the partial last page, which starts one more
        // busy period that the wait then covers.
        write(kCommand, 0x01);
        wait();
    }
    std::vector<uint8_t> read_back(size_t device, size_t count) {
        select(device);
        // Command 0x09 enters read mode at the device's first byte, and each read of the data
        // register returns the next byte in its low 8 bits.
        write(kCommand, 0x09);
        std::vector<uint8_t> out;
        for (size_t i = 0; i < count; ++i) {
            out.push_back(static_cast<uint8_t>(read(kData)));
        }
        write(kCommand, 0x01);
        return out;
    }
    std::span<uint8_t> device_memory(size_t device) {
        return std::span<uint8_t>(memory_).subspan((device - 1) * kDevice, kDevice);
    }

    // All bytes start at 0xFF, the erased state. Because programming can only clear bits, each
    // byte the tests program lands exactly as written.
    std::vector<uint8_t> memory_ = std::vector<uint8_t>(zirnsim::kPellanMemorySize, 0xFF);
    // Module id per slot, written by the board on a reload or a load.
    std::array<uint32_t, 4> ids_{};
    zirnsim::Settings settings_;
    std::unique_ptr<zirnsim::BoardModel> board_;
};

// The image content embeds id, and the board reads that id back from the device on a reload or a
// module load.
std::vector<uint8_t> sample(size_t size, uint32_t id = 0x544C3132) {
    std::vector<uint8_t> bytes(size);
    zirnsim::fill_image(bytes, id);
    return bytes;
}

TEST_F(PellanModel, MasterVersionAndBusErrors) {
    EXPECT_EQ(read(kMaster), 0x3231U);
    // The "master" option overrides the value of the master version register.
    make({}, {{"master", "0x3130"}});
    EXPECT_EQ(read(kMaster), 0x3130U);
    uint32_t value = 0;
    // Refused accesses: a wrong BAR, a 1-byte width, a read of the write-only select register and
    // a write to an unmapped offset.
    EXPECT_FALSE(board_->read(1, 4, kMaster, value));
    EXPECT_FALSE(board_->read(kBar, 1, kCommand, value));
    EXPECT_FALSE(board_->read(kBar, 4, kSelect, value)) << "the select register is write-only";
    EXPECT_FALSE(board_->write(kBar, 4, 0x44C, 0));
}

TEST_F(PellanModel, EachDeviceTakesItsOwnImage) {
    for (size_t device = 1; device <= 4; ++device) {
        // A distinct id per device makes a write that lands on the wrong device show up as a
        // content mismatch.
        program(device, sample(5000, 0x53433130 + static_cast<uint32_t>(device)));
    }
    for (size_t device = 1; device <= 4; ++device) {
        const auto expected = sample(5000, 0x53433130 + static_cast<uint32_t>(device));
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), device_memory(device).begin()))
            << device;
        EXPECT_EQ(read_back(device, 5000), expected) << device;
    }
}

TEST_F(PellanModel, SelectValuesOtherThanTwoNPlusOneSelectNothing) {
    // Not of the form 2n + 1 for n from 1 to 4: 0x00, 0x02, 0x04 and 0xFF are outside that form,
    // 0x01 would be n = 0 and 0x0B would be n = 5.
    for (const uint32_t value : {0x00U, 0x01U, 0x02U, 0x04U, 0x0BU, 0xFFU}) {
        // Zeroing memory first means that any erase would show up as 0xFF bytes.
        std::fill(memory_.begin(), memory_.end(), uint8_t{0});
        write(kSelect, value);
        write(kCommand, 0x81);
        EXPECT_FALSE(busy()) << value;
        EXPECT_TRUE(std::all_of(memory_.begin(), memory_.end(), [](uint8_t b) { return b == 0; }))
            << value;
    }
}

TEST_F(PellanModel, SectorEraseClearsTheImageRegionOfTheSelectedDeviceOnly) {
    std::fill(memory_.begin(), memory_.end(), uint8_t{0});
    select(2);
    write(kCommand, 0x81);
    const auto dev = device_memory(2);
    EXPECT_TRUE(
        std::all_of(dev.begin(), dev.begin() + kEraseRegion, [](uint8_t b) { return b == 0xFF; }));
    EXPECT_TRUE(
        std::all_of(dev.begin() + kEraseRegion, dev.end(), [](uint8_t b) { return b == 0; }));
    EXPECT_GE(kEraseRegion, zirnsim::kImageSize[4]);
    // Device 1, at the start of memory_, is left untouched.
    EXPECT_TRUE(
        std::all_of(memory_.begin(), memory_.begin() + kDevice, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(busy());
    // Busy holds one nanosecond short of kEraseTime and clears exactly on it.
    zirnsim::clock_advance(kEraseTime - 1);
    EXPECT_TRUE(busy());
    zirnsim::clock_advance(1);
    EXPECT_FALSE(busy());
}

TEST_F(PellanModel, DeviceEraseClearsTheWholeDevice) {
    std::fill(memory_.begin(), memory_.end(), uint8_t{0});
    select(4);
    // Command 0x03 erases the whole selected device and stays busy for kEpcsBulkErase.
    write(kCommand, 0x03);
    const auto dev = device_memory(4);
    EXPECT_TRUE(std::all_of(dev.begin(), dev.end(), [](uint8_t b) { return b == 0xFF; }));
    zirnsim::clock_advance(parts::kEpcsBulkErase - 1);
    EXPECT_TRUE(busy());
    zirnsim::clock_advance(1);
    EXPECT_FALSE(busy());
}

TEST_F(PellanModel, BytesAreProgrammedAPageAtATime) {
    select(1);
    write(kCommand, 0x05);
    // The first 255 bytes only fill the page buffer. The 256th byte programs bytes 0 to 255 at
    // once and starts a busy period of kEpcsPageProgram.
    for (size_t i = 0; i < 255; ++i) {
        write(kData, 0x00);
        EXPECT_FALSE(busy()) << i;
    }
    EXPECT_EQ(memory_[0], 0xFF) << "still in the page buffer";
    write(kData, 0x00);
    EXPECT_EQ(memory_[0], 0x00);
    EXPECT_EQ(memory_[255], 0x00);
    EXPECT_TRUE(busy());
    zirnsim::clock_advance(parts::kEpcsPageProgram - 1);
    EXPECT_TRUE(busy());
    zirnsim::clock_advance(1);
    EXPECT_FALSE(busy());
    // A partial page goes to the device when write mode ends.
    write(kData, 0x12);
    write(kData, 0x34);
    // The new page continues at byte 256, and it stays buffered until the mode ends.
    EXPECT_EQ(memory_[256], 0xFF);
    write(kCommand, 0x01);
    EXPECT_EQ(memory_[256], 0x12);
    EXPECT_EQ(memory_[257], 0x34);
    EXPECT_EQ(memory_[258], 0xFF);
    EXPECT_TRUE(busy());
}

TEST_F(PellanModel, ProgrammingOnlyClearsBitsAndBytesWrittenWhileBusyAreLost) {
    select(1);
    write(kCommand, 0x05);
    write(kData, 0xF0);
    // Traced: byte 0 becomes 0xF0. The next 0x05 restarts at byte 0, but its 0x3C is written while
    // busy and is dropped, so ending the mode at 211 leaves 0xF0. Once idle, 0x3C is programmed
    // and bits can only be cleared: 0xF0 & 0x3C = 0x30.
    write(kCommand, 0x01); // programs the partial page: busy
    write(kCommand, 0x05);
    write(kData, 0x3C); // while busy: lost
    wait();
    write(kCommand, 0x01);
    EXPECT_EQ(memory_[0], 0xF0);
    wait();
    write(kCommand, 0x05);
    write(kData, 0x3C);
    write(kCommand, 0x01);
    EXPECT_EQ(memory_[0], 0x30);
}

TEST_F(PellanModel, EnteringAModeRestartsAtTheDevicesFirstByte) {
    program(3, {0x10, 0x20, 0x30, 0x40});
    select(3);
    write(kCommand, 0x09);
    EXPECT_EQ(read(kData), 0x10U);
    EXPECT_EQ(read(kData), 0x20U);
    write(kCommand, 0x09);
    EXPECT_EQ(read(kData), 0x10U);
    write(kCommand, 0x01);
    // With no mode active, a read of the data register returns 0.
    EXPECT_EQ(read(kData), 0U) << "no mode: nothing to read";
}

TEST_F(PellanModel, ReadsServeTheLastPageWhileItIsStillBeingProgrammed) {
    select(1);
    write(kCommand, 0x81);
    wait();
    write(kCommand, 0x05);
    write(kData, 0xA5);
    // The flush writes memory at once and only the busy flag lingers, so read mode, which restarts
    // at byte 0, returns 0xA5 while busy is still set.
    write(kCommand, 0x01);
    write(kCommand, 0x09);
    EXPECT_TRUE(busy());
    EXPECT_EQ(read(kData), 0xA5U);
}

TEST_F(PellanModel, CapacityModeReadsTheDeviceSize) {
    select(1);
    // Command 0x11 is capacity mode: every read of the data register returns the device size and
    // does not advance.
    write(kCommand, 0x11);
    EXPECT_EQ(read(kData), static_cast<uint32_t>(kDevice));
    EXPECT_EQ(read(kData), static_cast<uint32_t>(kDevice));
}

TEST_F(PellanModel, ReloadTakesEveryModuleIdFromItsDevice) {
    program(1, sample(64, 0x53433130));
    program(3, sample(64, 0x53493131));
    // Nonzero seeds show that every slot is overwritten, including slots whose devices (2 and 4)
    // hold only 0xFF and yield id 0.
    ids_ = {1, 2, 3, 4};
    // With nothing selected, command 0x21 still reloads all four slots.
    write(kSelect, 0);
    write(kCommand, 0x21);
    EXPECT_EQ(ids_, (std::array<uint32_t, 4>{0x53433130, 0, 0x53493131, 0}));
}

TEST_F(PellanModel, LoadEngineConfiguresOneSlotFromItsDevice) {
    program(2, sample(64, 0x50573130));
    ids_ = {1, 2, 3, 4};
    // Load status holds one byte per slot, with slot 0 in the lowest byte; 0x01 is the value of an
    // idle slot.
    EXPECT_EQ(read(kLoadStatus), 0x01010101U);
    EXPECT_FALSE(load_busy());
    // Bits 2 and up give the slot and bit 0 starts the load, so 5 loads slot 1, which takes its
    // image from device 2.
    write(kLoadControl, (1U << 2) | 1U);
    EXPECT_TRUE(load_busy());
    EXPECT_EQ(read(kLoadStatus), 0x01010001U) << "slot 1's byte is cleared while it loads";
    zirnsim::clock_advance(parts::kPellanModuleLoad - 1);
    EXPECT_TRUE(load_busy());
    EXPECT_EQ(read(kLoadStatus), 0x01010001U);
    zirnsim::clock_advance(1);
    EXPECT_FALSE(load_busy());
    EXPECT_EQ(read(kLoadStatus), 0x01010101U);
    EXPECT_EQ(ids_, (std::array<uint32_t, 4>{1, 0x50573130, 3, 4}));
    write(kLoadControl, (1U << 2)); // bit 0 clear: no start
    EXPECT_FALSE(load_busy());
}

TEST_F(PellanModel, EpcsBusyStuckNeverClears) {
    // With this fault, busy is set from the start and never clears, however far the clock runs.
    make({{"epcs_busy_stuck", "1"}});
    EXPECT_TRUE(busy());
    wait();
    EXPECT_TRUE(busy());
}

TEST_F(PellanModel, ReadbackFaultFlipsOneByteOfTheBoardsMemory) {
    program(2, sample(5000));
    // The fault offset indexes the whole memory: kDevice + 4999 is byte 4999 of device 2. The
    // fault is applied by make after programming, so the programmed image is still in place.
    make({{"readback_offset", std::to_string(kDevice + 4999)}, {"readback_xor", "0x81"}});
    const auto expected = sample(5000);
    const auto got = read_back(2, 5000);
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(got[i], i == 4999 ? (expected[i] ^ 0x81) : expected[i]) << i;
    }
    EXPECT_EQ(read_back(1, 5000)[4999], 0xFF) << "device 1 is unaffected";
    make({{"readback_offset", "3"}});
    // Default xor 0x01 on an erased byte: 0xFF ^ 0x01 = 0xFE.
    EXPECT_EQ(read_back(1, 4)[3], 0xFE) << "xor 0x01 by default";
}

TEST_F(PellanModel, LoadFaults) {
    struct Case {
        const char *name;
        Map faults;
        size_t slot;
        bool busyBefore;
        bool busyAfter;
        uint8_t status;
    };
    // load_busy_before sets busy before any start and keeps it set. load_busy_stuck leaves the
    // load running with the slot's byte cleared. load_status sets the status byte written when the
    // load ends, either on every slot or only on load_status_slot; the value 0 leaves 0.
    const std::vector<Case> cases = {
        {"healthy", {}, 0, false, false, 0x01},
        {"busy before", {{"load_busy_before", "1"}}, 0, true, true, 0x01},
        {"busy stuck", {{"load_busy_stuck", "1"}}, 0, false, true, 0x00},
        {"status on every slot", {{"load_status", "0x40"}}, 2, false, false, 0x40},
        {"status on its slot",
         {{"load_status", "0x22"}, {"load_status_slot", "3"}},
         3,
         false,
         false,
         0x22},
        {"status on another slot",
         {{"load_status", "0x22"}, {"load_status_slot", "3"}},
         2,
         false,
         false,
         0x01},
        {"no status", {{"load_status", "0"}}, 1, false, false, 0x00},
    };
    for (const auto &c : cases) {
        make(c.faults);
        EXPECT_EQ(load_busy(), c.busyBefore) << c.name;
        // Slot 3 gives 3 << 2 | 1 = 13.
        write(kLoadControl, static_cast<uint32_t>(c.slot << 2 | 1));
        wait();
        EXPECT_EQ(load_busy(), c.busyAfter) << c.name;
        // Picks out the slot's byte of the status: slot 2 is bits 16 to 23.
        EXPECT_EQ((read(kLoadStatus) >> (8 * c.slot)) & 0xFFU, c.status) << c.name;
    }
}

TEST_F(PellanModel, LoadErrorLeavesTheSlotWithoutAModule) {
    program(1, sample(64, 0x53433130));
    make({{"load_status", "0x02"}});
    ids_ = {1, 2, 3, 4};
    // Loads slot 0 from device 1, which holds a valid image. The error status alone leaves the
    // slot's id at 0.
    write(kLoadControl, 1);
    wait();
    EXPECT_EQ(ids_[0], 0U);
}

} // namespace
