// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The verification's reading, in-process against the simulated boards: where
// each slot's region lies, the requests of each engine's read path, and how
// a read that stops or fails leaves the board's controller.
#include "testing.h"
#include "verification.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using zirnsim::Request;
using zirnsim::TraceRecord;
using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;

constexpr uint8_t kBoard = 2;

BoardSpec board_of_type(uint32_t type, std::map<std::string, std::string> options = {}) {
    BoardSpec spec;
    spec.index = kBoard;
    spec.type = type;
    spec.options = std::move(options);
    return spec;
}

std::array<SlotVerification, ZIRN_MODULE_SLOTS> slots_of(std::array<uint64_t, 4> sizes) {
    std::array<SlotVerification, ZIRN_MODULE_SLOTS> slots{};
    for (size_t slot = 0; slot < slots.size(); ++slot) {
        slots[slot].bytes = sizes[slot];
    }
    return slots;
}

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// The trace as "R 444" / "W 448=3", each run of reads of one register shown
// once.
std::vector<std::string> operations(const std::vector<TraceRecord> &trace) {
    std::vector<std::string> out;
    for (const auto &r : trace) {
        const bool read = r.request == Request::Read || r.request == Request::RawRead;
        const std::string op =
            read ? "R " + hex(r.offset) : "W " + hex(r.offset) + "=" + hex(r.value);
        if (out.empty() || !read || out.back() != op) {
            out.push_back(op);
        }
    }
    return out;
}

volatile sig_atomic_t stopRequest = 0;

// A progress that asks for a stop after the first block, as a held signal
// arriving in the middle of a slot does.
void stop_after_first_block(uint8_t /*slot*/, uint64_t /*done*/, uint64_t /*total*/) {
    stopRequest = 1;
}

class VerifyRead : public ::testing::Test {
  protected:
    void SetUp() override {
        std::fill(std::begin(_boards), std::end(_boards), 0);
        stopRequest = 0;
    }
};

TEST_F(VerifyRead, KorvelSlotsFollowTheProgrammedBytes) {
    auto slots = slots_of({250000, 14751, 14750, 200000});
    place_verified_slots(BOARD_TYPE_KORVEL_10K10, slots);
    EXPECT_EQ(slots[0].address, 0U);
    EXPECT_EQ(slots[0].comparedBytes, 200000U);
    EXPECT_TRUE(slots[0].cut);
    EXPECT_EQ(slots[1].address, 200000U);
    EXPECT_EQ(slots[2].address, 214751U);
    EXPECT_EQ(slots[3].address, 229501U);
    EXPECT_FALSE(slots[3].cut);
}

TEST_F(VerifyRead, LundraSlotsTakeWholeWordsPellanSlotsTheirOwnDevice) {
    auto lundra = slots_of({158226, 158224, 3, 1});
    place_verified_slots(BOARD_TYPE_LUNDRA, lundra);
    EXPECT_EQ(lundra[1].address, 158228U);
    EXPECT_EQ(lundra[2].address, 316452U);
    EXPECT_EQ(lundra[3].address, 316456U);
    EXPECT_EQ(lundra[0].comparedBytes, 158226U);
    auto pellan = slots_of({300000, 5, 0, 1});
    place_verified_slots(BOARD_TYPE_PELLAN, pellan);
    for (const auto &slot : pellan) {
        EXPECT_EQ(slot.address, 0U);
        EXPECT_EQ(slot.comparedBytes, slot.bytes);
        EXPECT_FALSE(slot.cut);
    }
}

// Select, read mode, the bytes with a wait after every 64th, a last wait,
// then read mode left and no device selected.
TEST_F(VerifyRead, PellanReadsTheSlotsDeviceAndLeavesIt) {
    ScopedRack rack({board_of_type(BOARD_TYPE_PELLAN)});
    std::vector<uint8_t> image(130, 0xFF); // an erased device reads 0xFF
    auto slots = slots_of({image.size(), 0, 0, 0});
    place_verified_slots(BOARD_TYPE_PELLAN, slots);
    const VerifiedBoard board{kBoard, BOARD_TYPE_PELLAN, 21};
    uint64_t failed = 0;
    EXPECT_EQ(verify_slot(board, 2, image, slots[0], stopRequest, nullptr, &failed), ZIRN_READ_OK);
    EXPECT_TRUE(slots[0].identical);
    const std::vector<std::string> expected = {"W 448=0", "W 448=7", "W 440=9", "R 444",
                                               "R 440",   "R 444",   "R 440",   "R 444",
                                               "R 440",   "W 440=1", "W 448=0"};
    EXPECT_EQ(operations(rack.trace()), expected);
}

TEST_F(VerifyRead, PellanStoppedBetweenBlocksLeavesReadModeAndTheDevice) {
    ScopedRack rack({board_of_type(BOARD_TYPE_PELLAN)});
    std::vector<uint8_t> image(10000, 0xFF);
    auto slots = slots_of({image.size(), 0, 0, 0});
    place_verified_slots(BOARD_TYPE_PELLAN, slots);
    const VerifiedBoard board{kBoard, BOARD_TYPE_PELLAN, 21};
    uint64_t failed = 0;
    EXPECT_EQ(verify_slot(board, 0, image, slots[0], stopRequest, stop_after_first_block, &failed),
              VERIFY_STOPPED);
    const std::vector<std::string> ops = operations(rack.trace());
    ASSERT_GE(ops.size(), 2U);
    EXPECT_EQ(ops[ops.size() - 2], "W 440=1");
    EXPECT_EQ(ops.back(), "W 448=0");
    size_t dataReads = 0;
    for (const auto &r : rack.trace()) {
        dataReads += r.request == Request::Read && r.offset == 0x444 ? 1 : 0;
    }
    EXPECT_EQ(dataReads, 4096U) << "one block, then the stop";
}

TEST_F(VerifyRead, PellanRefusedByteLeavesTheDeviceToo) {
    ScopedRack rack({board_of_type(BOARD_TYPE_PELLAN, {})});
    rack.rack().set_settings(kBoard, {}, {{"fail_read", "0x444"}});
    std::vector<uint8_t> image(100, 0xFF);
    auto slots = slots_of({image.size(), 0, 0, 0});
    place_verified_slots(BOARD_TYPE_PELLAN, slots);
    const VerifiedBoard board{kBoard, BOARD_TYPE_PELLAN, 21};
    uint64_t failed = 7;
    EXPECT_EQ(verify_slot(board, 0, image, slots[0], stopRequest, nullptr, &failed),
              ZIRN_READ_REFUSED);
    EXPECT_EQ(failed, 0U);
    EXPECT_FALSE(slots[0].identical);
    const std::vector<std::string> expected = {"W 448=0", "W 448=3", "W 440=9",
                                               "R 444",   "W 440=1", "W 448=0"};
    EXPECT_EQ(operations(rack.trace()), expected);
}

// A refused raw read on a flash that holds the image: a failure at that
// byte, never a slot taken for identical.
TEST_F(VerifyRead, KorvelRefusedRawReadIsNeverIdentical) {
    ScopedRack rack({board_of_type(BOARD_TYPE_KORVEL_10K20)});
    std::vector<uint8_t> image(5000, 0xFF); // what the erased flash holds
    auto slots = slots_of({image.size(), 0, 0, 0});
    place_verified_slots(BOARD_TYPE_KORVEL_10K20, slots);
    const VerifiedBoard board{kBoard, BOARD_TYPE_KORVEL_10K20, 0};
    uint64_t failed = 0;
    ASSERT_EQ(verify_slot(board, 0, image, slots[0], stopRequest, nullptr, &failed), ZIRN_READ_OK);
    EXPECT_TRUE(slots[0].identical);

    rack.rack().set_settings(kBoard, {}, {{"refuse", "RAW_READ"}, {"refuse_after", "4500"}});
    EXPECT_EQ(verify_slot(board, 0, image, slots[0], stopRequest, nullptr, &failed),
              ZIRN_READ_REFUSED);
    EXPECT_EQ(failed, 4500U);
    EXPECT_FALSE(slots[0].identical);
}

// The differing bytes are counted, the first one named with both values;
// a LUNDRA image whose size is not a multiple of 4 is compared over its own
// bytes only.
TEST_F(VerifyRead, LundraCountsDifferencesOverTheFilesBytes) {
    ScopedRack rack({board_of_type(BOARD_TYPE_LUNDRA, {{"master", "0x3231"}})});
    std::vector<uint8_t> image(4099, 0xFF);
    image[5] = 0x12;
    image[4098] = 0x00;
    auto slots = slots_of({image.size(), 0, 0, 0});
    place_verified_slots(BOARD_TYPE_LUNDRA, slots);
    const VerifiedBoard board{kBoard, BOARD_TYPE_LUNDRA, 21};
    uint64_t failed = 0;
    ASSERT_EQ(verify_slot(board, 0, image, slots[0], stopRequest, nullptr, &failed), ZIRN_READ_OK);
    EXPECT_FALSE(slots[0].identical);
    EXPECT_EQ(slots[0].firstDifference, 5U);
    EXPECT_EQ(slots[0].expected, 0x12);
    EXPECT_EQ(slots[0].found, 0xFF);
    EXPECT_EQ(slots[0].differingBytes, 2U);
    size_t dataReads = 0;
    for (const auto &r : rack.trace()) {
        dataReads += r.request == Request::Read && r.offset == 0x428 ? 1 : 0;
    }
    EXPECT_EQ(dataReads, 1025U) << "4,099 bytes are 1,025 words";
    EXPECT_TRUE(std::none_of(rack.trace().begin(), rack.trace().end(), [](const TraceRecord &r) {
        return r.request == Request::Write && r.offset == 0x420 && r.value != 2;
    })) << "only read commands";
}

} // namespace
