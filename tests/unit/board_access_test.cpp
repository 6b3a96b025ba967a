// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Board access by index: descriptor cache, request records and results.
#include "testing.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <sys/stat.h>

namespace {

using zirnsim::Request;
using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;

// Counts the entries of /proc/self/fd. The iterator's own open directory is counted each time, so
// only the difference between two calls means anything.
size_t open_descriptor_count() {
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                             std::filesystem::directory_iterator()));
}

// Each test board is built from this spec. The module ids come back in this order from
// i_KORVEL_GetModulesId (see ModuleIdsArriveSlotZeroFirst). The "master" option is what the
// simulated board answers at the register read in ReadDeliversTheDriversFirstWord.
BoardSpec lundra(uint8_t index) {
    BoardSpec spec;
    spec.index = index;
    spec.type = BOARD_TYPE_LUNDRA;
    spec.modules = {0x53433130, 0x544C3132, 0x53493131, 0x50573130};
    spec.options["master"] = "0x3231";
    return spec;
}

class BoardAccessTest : public ::testing::Test {
  protected:
    // _boards is the shared per-index descriptor cache: 0 means not yet opened, -1 a failed open,
    // and 1 or more a cached descriptor. Zeroing it makes every test open its board afresh, not
    // reuse a descriptor from an earlier test's rack.
    void SetUp() override { std::fill(std::begin(_boards), std::end(_boards), 0); }
};

TEST_F(BoardAccessTest, OpensTheNodeOnceAndKeepsIt) {
    ScopedRack rack({lundra(3)});
    uint32_t type = 99;
    // The first call on an index opens the node and stores the descriptor in _boards[3].
    ASSERT_EQ(i_KORVEL_GetBoardType(3, &type), 0);
    EXPECT_EQ(type, BOARD_TYPE_LUNDRA);
    const int descriptor = _boards[3];
    EXPECT_GE(descriptor, 1);
    // Taken after the open, so any later growth would mean a second open per request.
    const size_t descriptors = open_descriptor_count();
    for (int i = 0; i < 100; ++i) {
        uint32_t value = 0;
        EXPECT_EQ(i_KORVEL_Read(3, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, 0x400, &value), 0);
    }
    EXPECT_EQ(_boards[3], descriptor);
    EXPECT_EQ(i_KORVEL_GetBoardFileDescriptor(3), descriptor);
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // 101 requests: one board-type request, then the 100 reads, each reaching the driver through
    // the cached descriptor.
    EXPECT_EQ(rack.trace().size(), 101U);
}

// Indexes 16 and above fall outside the cache. Every entry point returns -1 before opening
// anything or touching its output.
TEST_F(BoardAccessTest, IndexesFrom16OnAreRefusedWithoutAnOpen) {
    ScopedRack rack({lundra(0)});
    const size_t descriptors = open_descriptor_count();
    for (const unsigned index : {16U, 17U, 200U, 255U}) {
        const auto boardIndex = static_cast<uint8_t>(index);
        uint32_t type = 42;
        uint32_t ids[4] = {1, 2, 3, 4};
        uint32_t value = 7;
        EXPECT_EQ(i_KORVEL_GetBoardFileDescriptor(boardIndex), -1);
        EXPECT_EQ(i_KORVEL_GetBoardType(boardIndex, &type), -1);
        EXPECT_EQ(i_KORVEL_GetModulesId(boardIndex, ids), -1);
        EXPECT_EQ(i_KORVEL_Read(boardIndex, 0, 4, 0x400, &value), -1);
        EXPECT_EQ(i_KORVEL_Write(boardIndex, 0, 4, 0x400, 1), -1);
        EXPECT_EQ(type, 42U);
        EXPECT_EQ(ids[0], 1U);
        EXPECT_EQ(value, 7U);
    }
    // Even the valid slots 0 to 15 stay at 0, so a refused index wrote into no slot.
    EXPECT_TRUE(
        std::all_of(std::begin(_boards), std::end(_boards), [](int fd) { return fd == 0; }));
    EXPECT_EQ(open_descriptor_count(), descriptors);
    // An empty trace shows that no request reached the simulated driver.
    EXPECT_TRUE(rack.trace().empty());
}

TEST_F(BoardAccessTest, MissingNodeFailsAndIsTriedAgainNextTime) {
    uint32_t type = 42;
    {
        ScopedRack rack({lundra(0)});
        EXPECT_EQ(i_KORVEL_GetBoardType(5, &type), -1);
        EXPECT_EQ(type, 42U);
        // The failed open leaves -1, not 0, yet the retry below shows -1 is not a final verdict.
        EXPECT_EQ(_boards[5], -1);
    }
    ScopedRack rack({lundra(5)});
    // The new rack has the node, and the call opens it again instead of returning the cached -1.
    EXPECT_EQ(i_KORVEL_GetBoardType(5, &type), 0);
    EXPECT_EQ(type, BOARD_TYPE_LUNDRA);
    EXPECT_GE(_boards[5], 1);
}

// The reason of the last failed open is kept beside the descriptor; an
// open that succeeds clears it.
TEST_F(BoardAccessTest, TheReasonOfAFailedOpenIsKept) {
    // The fixture resets only _boards, so the error table is cleared here.
    std::fill(std::begin(_boardOpenErrors), std::end(_boardOpenErrors), 0);
    BoardSpec denied = lundra(4);
    // This fault makes the node's open fail with EACCES.
    denied.faults["open_denied"] = "1";
    {
        ScopedRack rack({lundra(0), denied});
        uint32_t type = 42;
        EXPECT_EQ(i_KORVEL_GetBoardType(4, &type), -1);
        EXPECT_EQ(type, 42U);
        EXPECT_EQ(_boards[4], -1);
        EXPECT_EQ(_boardOpenErrors[4], EACCES);
        EXPECT_EQ(i_KORVEL_GetBoardType(5, &type), -1);
        // Board 5 has no node in this rack, so its open fails with ENOENT.
        EXPECT_EQ(_boardOpenErrors[5], ENOENT);
        EXPECT_EQ(i_KORVEL_GetBoardType(0, &type), 0);
        EXPECT_EQ(_boardOpenErrors[0], 0);
        // Only board 0's type request reached the driver; the refused opens of boards 4 and 5 sent
        // nothing.
        EXPECT_TRUE(rack.trace().size() == 1U) << "a refused open makes no request";
        // The node's group is the one of the board's memory file.
        struct stat status {};
        ASSERT_EQ(stat(zirnsim::board_memory_file(rack.dir(), 4).c_str(), &status), 0);
        EXPECT_EQ(board_node_group(4), std::optional<gid_t>(status.st_gid));
        EXPECT_EQ(board_node_group(5), std::nullopt) << "no node, no group";
    }
    // With the fault gone, the stored -1 is retried, and the successful open resets the kept
    // reason to 0.
    ScopedRack rack({lundra(4)});
    EXPECT_GE(i_KORVEL_GetBoardFileDescriptor(4), 1);
    EXPECT_EQ(_boardOpenErrors[4], 0);
    EXPECT_EQ(board_node_path(4), "/dev/korvel_4");
    // The index is written in decimal without padding, so 15 gives two digits.
    EXPECT_EQ(board_node_path(15), "/dev/korvel_15");
}

TEST_F(BoardAccessTest, ReadDeliversTheDriversFirstWord) {
    BoardSpec spec = lundra(2);
    spec.options["master"] = "0xABCD3231";
    ScopedRack rack({spec});
    uint32_t value = 0;
    ASSERT_EQ(i_KORVEL_Read(2, ZIRN_BAR_REGISTERS, ZIRN_WIDTH_DWORD, 0x400, &value), 0);
    // All 32 bits of the answer arrive, including the upper half set by the spec.
    EXPECT_EQ(value, 0xABCD3231U);
    ASSERT_EQ(rack.trace().size(), 1U);
    const zirnsim::TraceRecord &r = rack.trace()[0];
    EXPECT_EQ(r.request, Request::Read);
    // ZIRN_BAR_REGISTERS and ZIRN_WIDTH_DWORD reach the driver as bar 0 and width 4.
    EXPECT_EQ(r.bar, 0U);
    EXPECT_EQ(r.width, 4U);
    EXPECT_EQ(r.offset, 0x400U);
}

TEST_F(BoardAccessTest, WriteSendsAllFourWords) {
    ScopedRack rack({lundra(1)});
    // Write takes the bar and width as raw numbers; here they are 0 and 4.
    EXPECT_EQ(i_KORVEL_Write(1, 0, 4, 0x424, 2), 0);
    ASSERT_EQ(rack.trace().size(), 1U);
    const zirnsim::TraceRecord &r = rack.trace()[0];
    EXPECT_EQ(r.request, Request::Write);
    EXPECT_EQ(r.board, 1U);
    EXPECT_EQ(r.bar, 0U);
    EXPECT_EQ(r.width, 4U);
    EXPECT_EQ(r.offset, 0x424U);
    EXPECT_EQ(r.value, 2U);
}

TEST_F(BoardAccessTest, RefusedRequestsLeaveOutputsUntouched) {
    BoardSpec spec = lundra(4);
    // Each name listed makes the simulated driver refuse that request kind.
    spec.faults["refuse"] = "MODULES_ID,READ,BOARD_TYPE";
    ScopedRack rack({spec});
    uint32_t ids[4] = {11, 22, 33, 44};
    EXPECT_EQ(i_KORVEL_GetModulesId(4, ids), -1);
    EXPECT_EQ(ids[0], 11U);
    EXPECT_EQ(ids[1], 22U);
    EXPECT_EQ(ids[2], 33U);
    EXPECT_EQ(ids[3], 44U);
    uint32_t value = 0x5555;
    EXPECT_EQ(i_KORVEL_Read(4, 0, 4, 0x400, &value), -1);
    EXPECT_EQ(value, 0x5555U);
    uint32_t type = 77;
    EXPECT_EQ(i_KORVEL_GetBoardType(4, &type), -1);
    EXPECT_EQ(type, 77U);
}

TEST_F(BoardAccessTest, PositiveResultsArePassedOnWithoutOutput) {
    BoardSpec spec = lundra(6);
    spec.faults["positive_result"] = "7";
    ScopedRack rack({spec});
    uint32_t value = 0x5555;
    // A positive driver result is returned as is, but the value is not written: only 0 delivers
    // output.
    EXPECT_EQ(i_KORVEL_Read(6, 0, 4, 0x400, &value), 7);
    EXPECT_EQ(value, 0x5555U);
    uint32_t ids[4] = {11, 22, 33, 44};
    EXPECT_EQ(i_KORVEL_GetModulesId(6, ids), 7);
    EXPECT_EQ(ids[0], 11U);
    EXPECT_EQ(i_KORVEL_Write(6, 0, 4, 0x424, 2), 7);
}

TEST_F(BoardAccessTest, ModuleIdsArriveSlotZeroFirst) {
    ScopedRack rack({lundra(7)});
    uint32_t ids[4] = {};
    // ids[0] receives the spec's first module id, and so on up to slot 3.
    ASSERT_EQ(i_KORVEL_GetModulesId(7, ids), 0);
    EXPECT_EQ(ids[0], 0x53433130U);
    EXPECT_EQ(ids[1], 0x544C3132U);
    EXPECT_EQ(ids[2], 0x53493131U);
    EXPECT_EQ(ids[3], 0x50573130U);
}

} // namespace
