// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The KORVEL flash command layer against the board model: the cycle
// sequences of the identification probe, both erase variants, the byte
// program and the return to read mode; completion polling in its four modes
// on the virtual clock; the descriptor and board-type gates; the raw
// accesses underneath.
#include "korvel_test_support.h"
#include "update_figures.h"

#include <gmock/gmock.h>

namespace {

using namespace korvel_test;
using ::testing::ElementsAreArray;

constexpr uint32_t kUnlock1 = 0xAA005555;
constexpr uint32_t kUnlock2 = 0x55002AAA;

std::vector<std::string> probe() {
    auto out = words({kUnlock1, kUnlock2, 0x90005555});
    out.emplace_back("W4=0");
    out.emplace_back("R3");
    return out;
}

std::vector<std::string> erase_command(std::initializer_list<uint32_t> sectorWords) {
    auto out = words({kUnlock1, kUnlock2, 0x80005555, kUnlock1, kUnlock2});
    append(out, words(sectorWords));
    return out;
}

std::vector<std::string> chip_erase_sequence() {
    auto out = probe();
    append(out, words({kUnlock1, kUnlock2, 0xF0005555}));
    append(out, erase_command({0x10005555}));
    out.emplace_back("R3+");
    append(out, erase_command({0x30000000, 0x30004000, 0x30008000, 0x3000C000, 0x30010000,
                               0x30014000, 0x30018000, 0x3001C000}));
    out.emplace_back("R3+");
    return out;
}

// Virtual time that a poll took: from its first status read to its last.
Nanos poll_span(const std::vector<TraceRecord> &reads) {
    return reads.empty() ? 0 : reads.back().time - reads.front().time;
}

// --- Erase -----------------------------------------------------------------

using KorvelEraseTest = KorvelEngineTest;

TEST_F(KorvelEraseTest, Identification0x40ErasesSectorBySectorWithoutAReset) {
    auto &r = start({{"flash_id", "0x40"}});
    std::fill(r.memory(kBoard).begin(), r.memory(kBoard).end(), 0x00);
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    EXPECT_EQ(b_ProgressSelection, 3);

    auto expected = probe();
    for (uint32_t sector = 0; sector < 256; ++sector) {
        const uint32_t word = 0x30000000 | sector << 8;
        append(expected, erase_command({word}));
        expected.emplace_back("R3+");
    }
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(expected));
    EXPECT_TRUE(std::all_of(r.memory(kBoard).begin(), r.memory(kBoard).end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(KorvelEraseTest, OtherIdentificationBytesEraseTheChipAndEightSectors) {
    for (const char *id : {"0x01", "0x00", "0xFF", "0x41"}) {
        SCOPED_TRACE(id);
        auto &r = start({{"flash_id", id}});
        std::fill(r.memory(kBoard).begin(), r.memory(kBoard).end(), 0x00);
        b_ProgressSelection = 0;
        EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K10), 0);
        EXPECT_EQ(b_ProgressSelection, 2);
        EXPECT_THAT(accesses(r.trace()), ElementsAreArray(chip_erase_sequence()));
        EXPECT_TRUE(std::all_of(r.memory(kBoard).begin(), r.memory(kBoard).end(),
                                [](uint8_t b) { return b == 0xFF; }));
    }
}

TEST_F(KorvelEraseTest, AFailedIdentificationReadSelectsTheChipErase) {
    // Every status read fails too, so both polls run into their limits.
    auto &r = start({{"flash_id", "0x40"}}, {{"fail_status_reads", "1"}});
    EXPECT_EQ(
        stderr_of([] { EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), -2); }),
        "Warning: board 0: flash erase timed out after 10 s\n");
    EXPECT_EQ(b_ProgressSelection, 2);
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(chip_erase_sequence()));
}

TEST_F(KorvelEraseTest, SectorFailingFivePollsEndsTheErase) {
    auto &r = start({{"flash_id", "0x40"}}, {{"stuck", "1"}});
    stderr_of([] { EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), -2); });
    EXPECT_EQ(b_ProgressSelection, 3);
    auto expected = probe();
    for (int attempt = 0; attempt < 5; ++attempt) {
        append(expected, erase_command({0x30000000}));
        expected.emplace_back("R3+");
    }
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(expected));
}

TEST_F(KorvelEraseTest, SectorThatCompletesOnALaterAttemptGoesOn) {
    // The first poll of sector 0 reads a scripted stuck status until its
    // limit; the part itself has long finished, and the retry succeeds.
    auto &r = start({{"flash_id", "0x40"}, {"sector_erase_ns", "1000"}},
                    {{"status_script", "0x00*30000"}});
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    const auto list = accesses(r.trace());
    EXPECT_EQ(std::count(list.begin(), list.end(), "W0=30000000"), 2);
    EXPECT_EQ(std::count(list.begin(), list.end(), "W0=3000ff00"), 1);
}

TEST_F(KorvelEraseTest, AChipErasePollThatTimesOutIsIgnored) {
    // A chip erase of 12 s outlasts the first poll; the eight-sector command
    // comes while the part still works and is ignored, and the second poll
    // sees the chip erase finish.
    auto &r = start({{"chip_erase_ns", std::to_string(12 * kSecond)}});
    std::fill(r.memory(kBoard).begin(), r.memory(kBoard).end(), 0x00);
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(chip_erase_sequence()));
    EXPECT_TRUE(std::all_of(r.memory(kBoard).begin(), r.memory(kBoard).end(),
                            [](uint8_t b) { return b == 0xFF; }));
}

TEST_F(KorvelEraseTest, AFailingEightSectorPollGivesMinus2) {
    auto &r = start({}, {{"stuck", "1"}});
    stderr_of([] { EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), -2); });
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(chip_erase_sequence()));
}

// How the erase ends, as the update's figures and standard error tell it:
// the poll that decides it gave up (a time-out, or DQ5 after the
// eight-sector command) gives one line as the erase ends; the chip-erase
// poll, whose failure the erase ignores, none.
struct EraseEndCase {
    const char *name;
    Map options;
    Map faults;
    int result;
    const char *err;
};

void PrintTo(const EraseEndCase &c, std::ostream *os) {
    *os << c.name;
}

class KorvelEraseEnd : public KorvelEngineTest,
                       public ::testing::WithParamInterface<EraseEndCase> {};

TEST_P(KorvelEraseEnd, SaysWhyItDidNotComplete) {
    const EraseEndCase &c = GetParam();
    start(c.options, c.faults);
    reset_update_figures();
    int result = 0;
    EXPECT_EQ(stderr_of([&] { result = i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20); }),
              c.err);
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(updateFigures.eraseIncomplete, c.result != 0);
}

constexpr const char *kTimedOut = "Warning: board 0: flash erase timed out after 10 s\n";
constexpr const char *kDq5 =
    "Warning: board 0: flash erase failed (the flash reported its own time-out, DQ5)\n";

INSTANTIATE_TEST_SUITE_P(
    Ends, KorvelEraseEnd,
    ::testing::Values(
        EraseEndCase{"chip_erase_completes", {}, {}, 0, ""},
        EraseEndCase{"sectors_complete", {{"flash_id", "0x40"}}, {}, 0, ""},
        EraseEndCase{"eight_sector_poll_times_out", {}, {{"stuck", "1"}}, -2, kTimedOut},
        // The fifth attempt at sector 0 decides.
        EraseEndCase{"fifth_sector_attempt_times_out",
                     {{"flash_id", "0x40"}},
                     {{"stuck", "1"}},
                     -2,
                     kTimedOut},
        // The chip-erase poll sees its completion (0x80); the eight-sector
        // poll reads DQ5, twice.
        EraseEndCase{
            "eight_sector_poll_reads_dq5", {}, {{"status_script", "0x80,0x20,0x20"}}, -2, kDq5},
        // DQ5 in the chip-erase poll, a time-out of it: ignored, and the
        // second poll sees the chip erase end.
        EraseEndCase{"chip_erase_poll_reads_dq5", {}, {{"status_script", "0x20,0x20"}}, 0, ""},
        EraseEndCase{"chip_erase_poll_times_out",
                     {{"chip_erase_ns", std::to_string(12 * kSecond)}},
                     {},
                     0,
                     ""}),
    [](const ::testing::TestParamInfo<EraseEndCase> &info) {
        return std::string(info.param.name);
    });

// --- Gates -----------------------------------------------------------------

using KorvelGateTest = KorvelEngineTest;

TEST_F(KorvelGateTest, OtherBoardTypesReturn0WithoutAnAccess) {
    auto &r = start();
    for (const int type : {2, 3, 4, 5, -1}) {
        SCOPED_TRACE(type);
        b_ProgressSelection = 7;
        const int fd = descriptor();
        EXPECT_EQ(i_KORVEL_clearFlash(kBoard, type), 0);
        EXPECT_EQ(i_KORVEL_Write1ByteToFlash(fd, type, 0x1234, 0x5A), 0);
        EXPECT_EQ(i_KORVEL_PrepareToReadFlash(fd, type), 0);
        for (uint8_t mode = 0; mode < 5; ++mode) {
            EXPECT_EQ(i_KORVEL_PollingFlash(fd, type, mode, 0), 0);
        }
        EXPECT_EQ(b_ProgressSelection, 7);
        EXPECT_GE(_boards[kBoard], 1) << "the descriptor was fetched";
    }
    EXPECT_TRUE(r.trace().empty());
}

TEST_F(KorvelGateTest, NoDescriptorGivesMinus1BeforeAnythingElse) {
    auto &r = start({}, {{"missing", "1"}});
    b_ProgressSelection = 7;
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), -1);
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_PELLAN), -1);
    EXPECT_EQ(b_ProgressSelection, 7);
    for (const int fd : {0, -1}) {
        for (const int type : {0, 1, 4}) {
            EXPECT_EQ(i_KORVEL_Write1ByteToFlash(fd, type, 0x1234, 0x5A), -1);
            EXPECT_EQ(i_KORVEL_PrepareToReadFlash(fd, type), -1);
            EXPECT_EQ(i_KORVEL_PollingFlash(fd, type, 0, 0), -1);
            EXPECT_EQ(i_KORVEL_PollingFlash(fd, type, 4, 0), -1);
        }
    }
    EXPECT_TRUE(r.trace().empty());
}

// --- Byte program and read mode ---------------------------------------------

using KorvelProgramTest = KorvelEngineTest;

TEST_F(KorvelProgramTest, ProgramsAByteWithFourCyclesAndAPoll) {
    for (const uint8_t selection : {uint8_t{2}, uint8_t{3}}) {
        SCOPED_TRACE(int{selection});
        auto &r = start();
        b_ProgressSelection = selection;
        EXPECT_EQ(i_KORVEL_Write1ByteToFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x1234, 0x5A),
                  0);
        auto expected = words({kUnlock1, kUnlock2, 0xA0005555, 0x5A001234});
        expected.emplace_back("R3+");
        EXPECT_THAT(accesses(r.trace()), ElementsAreArray(expected));
        const auto reads = status_reads(r.trace());
        ASSERT_GE(reads.size(), 2U);
        EXPECT_EQ(reads.front().value & 0x80, 0x80U) << "busy: DQ7 is the complement of bit 7";
        EXPECT_EQ(reads.back().value, 0x5AU) << "done: true data";
        EXPECT_EQ(r.memory(kBoard)[0x1234], 0x5A);
    }
}

TEST_F(KorvelProgramTest, AFailedPollGivesMinus2) {
    auto &r = start();
    r.memory(kBoard)[0x10] = 0x00;
    b_ProgressSelection = 2;
    EXPECT_EQ(i_KORVEL_Write1ByteToFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x10, 0xFF), -2);
}

TEST_F(KorvelProgramTest, BeforeAnyErasePollsInMode0) {
    // Mode 0 expects DQ7 set whatever the byte. For a byte with bit 7 clear
    // that is the busy status itself: the poll ends at the first read while
    // the part still works. (The update run erases first, which sets the
    // mode for the byte programs.)
    auto &r = start();
    EXPECT_EQ(b_ProgressSelection, 0);
    EXPECT_EQ(i_KORVEL_Write1ByteToFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x10, 0x00), 0);
    const auto reads = status_reads(r.trace());
    ASSERT_EQ(reads.size(), 1U);
    EXPECT_EQ(reads[0].value & 0x80, 0x80U);
    EXPECT_EQ(reads[0].value & 0x40, 0x40U) << "DQ6 toggling: the part was busy";
}

TEST_F(KorvelProgramTest, ReturnsToReadModeWithAReset) {
    auto &r = start();
    EXPECT_EQ(i_KORVEL_PrepareToReadFlash(descriptor(), BOARD_TYPE_KORVEL_10K10), 0);
    EXPECT_THAT(accesses(r.trace()), ElementsAreArray(words({kUnlock1, kUnlock2, 0xF0005555})));
}

TEST_F(KorvelProgramTest, AddressIsCombinedWithoutMasking) {
    auto &r = start();
    b_ProgressSelection = 2;
    i_KORVEL_Write1ByteToFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x01800010, 0x5A);
    const auto list = accesses(r.trace());
    ASSERT_GE(list.size(), 4U);
    EXPECT_EQ(list[3], "W0=5b800010");
}

// --- Polling -------------------------------------------------------------------

struct PollCase {
    const char *name;
    uint8_t mode;
    uint8_t data; // byte programmed, and the poll's data
    uint8_t cell; // what the flash holds before
    Map faults;
    int result;
    size_t reads;  // status reads, 0: not counted
    Nanos minSpan; // the poll's span on the virtual clock
    Nanos maxSpan;
};

void PrintTo(const PollCase &c, std::ostream *os) {
    *os << c.name;
}

class KorvelPollTest : public KorvelEngineTest, public ::testing::WithParamInterface<PollCase> {};

TEST_P(KorvelPollTest, Polls) {
    const PollCase &c = GetParam();
    auto &r = start({}, c.faults);
    r.memory(kBoard)[0x1234] = c.cell;
    program_command(0x1234, c.data);
    r.clear_trace();
    EXPECT_EQ(i_KORVEL_PollingFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, c.mode, c.data),
              c.result);
    const auto reads = status_reads(r.trace());
    EXPECT_EQ(reads.size(), r.trace().size()) << "the poll only reads the status";
    if (c.reads != 0) {
        EXPECT_EQ(reads.size(), c.reads);
    }
    EXPECT_GE(poll_span(reads), c.minSpan);
    EXPECT_LE(poll_span(reads), c.maxSpan);
}

const Map kStuck = {{"stuck", "1"}};
constexpr Nanos kShort = kMilli; // a healthy or decided poll
constexpr Nanos kNine = 9 * kSecond;
constexpr Nanos kTen = 10 * kSecond;
constexpr Nanos kEleven = 11 * kSecond;
constexpr Nanos kElevenLess = kEleven - 2 * zirnsim::parts::kIdlePollMaxCost;
const Map kWallBack = {{"wall_step", "-3600"}, {"wall_step_after", "6"}};
const Map kStuckWallBack = {{"stuck", "1"}, {"wall_step", "-3600"}, {"wall_step_after", "6"}};
const Map kStuckWallForward = {{"stuck", "1"}, {"wall_step", "3600"}, {"wall_step_after", "6"}};

INSTANTIATE_TEST_SUITE_P(
    Modes, KorvelPollTest,
    ::testing::Values(
        // Completions.
        PollCase{"mode2_program", 2, 0x5A, 0xFF, {}, 0, 0, 0, kShort},
        PollCase{"mode3_program", 3, 0x5A, 0xFF, {}, 0, 0, 0, kShort},
        PollCase{"mode0_bit7_set", 0, 0xA5, 0xFF, {}, 0, 0, 0, kShort},
        PollCase{"mode1_bit7_set", 1, 0xA5, 0xFF, {}, 0, 0, 0, kShort},
        // DQ5 in modes 0 and 2: decided on the second reading.
        PollCase{
            "mode0_dq5_then_dq7", 0, 0xFF, 0xFF, {{"status_script", "0x20,0x80"}}, 0, 2, 0, kShort},
        PollCase{
            "mode0_dq5_twice", 0, 0xFF, 0xFF, {{"status_script", "0x20,0x20"}}, -2, 2, 0, kShort},
        PollCase{
            "mode2_7F_A0_A0", 2, 0x7F, 0xFF, {{"status_script", "0xA0,0xA0"}}, -2, 2, 0, kShort},
        PollCase{
            "mode2_7F_A0_00", 2, 0x7F, 0xFF, {{"status_script", "0xA0,0x00"}}, 0, 2, 0, kShort},
        PollCase{"mode2_part_raises_dq5", 2, 0xFF, 0x00, {}, -2, 0, 0, kShort},
        // Modes 1 and 3 do not look at DQ5.
        PollCase{
            "mode3_dq5_ignored", 3, 0x5A, 0xFF, {{"status_script", "0xA0,0xA0"}}, 0, 0, 0, kShort},
        PollCase{"mode3_part_raises_dq5", 3, 0xFF, 0x00, {}, -2, 0, kNine, kTen},
        PollCase{
            "mode1_dq5_ignored", 1, 0xA5, 0xFF, {{"status_script", "0x20,0x20"}}, 0, 0, 0, kShort},
        // Time-outs: never DQ7, never DQ5.
        PollCase{"mode0_stuck", 0, 0xA5, 0xFF, kStuck, -2, 0, kNine, kTen},
        PollCase{"mode1_stuck", 1, 0xA5, 0xFF, kStuck, -2, 0, kNine, kTen},
        PollCase{"mode2_stuck", 2, 0x5A, 0xFF, kStuck, -2, 0, kNine, kTen},
        PollCase{"mode3_stuck", 3, 0x5A, 0xFF, kStuck, -2, 0, kNine, kTen},
        // A failed status read shows no completion: the limit decides.
        PollCase{
            "mode2_failed_reads", 2, 0x5A, 0xFF, {{"fail_status_reads", "1"}}, -2, 0, kNine, kTen},
        PollCase{"mode3_failed_reads", 3, 0x5A, 0xFF, {{"fail_read", "3"}}, -2, 0, kNine, kTen},
        // The wall clock stepped back an hour in the poll (its fifth
        // request, after the test's four of the program command): the
        // monotonic bound of 11 s ends it, a time-out. Stepped forward, it
        // gives up at once, as ever; a completion counts as ever.
        PollCase{"mode0_wall_back", 0, 0xA5, 0xFF, kStuckWallBack, -2, 0, kElevenLess, kEleven},
        PollCase{"mode1_wall_back", 1, 0xA5, 0xFF, kStuckWallBack, -2, 0, kElevenLess, kEleven},
        PollCase{"mode2_wall_back", 2, 0x5A, 0xFF, kStuckWallBack, -2, 0, kElevenLess, kEleven},
        PollCase{"mode3_wall_back", 3, 0x5A, 0xFF, kStuckWallBack, -2, 0, kElevenLess, kEleven},
        PollCase{"mode0_wall_forward", 0, 0xA5, 0xFF, kStuckWallForward, -2, 0, 0, kShort},
        PollCase{"mode3_wall_forward", 3, 0x5A, 0xFF, kStuckWallForward, -2, 0, 0, kShort},
        PollCase{"mode2_wall_back_completes", 2, 0x5A, 0xFF, kWallBack, 0, 0, 0, kShort},
        PollCase{"mode3_wall_back_completes", 3, 0x5A, 0xFF, kWallBack, 0, 0, 0, kShort},
        // Modes above 3: nothing read.
        PollCase{"mode4", 4, 0x5A, 0xFF, {}, 0, 0, 0, 0},
        PollCase{"mode255", 255, 0x5A, 0xFF, {}, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<PollCase> &info) { return std::string(info.param.name); });

TEST_F(KorvelEngineTest, Mode4ReadsNothing) {
    auto &r = start();
    EXPECT_EQ(i_KORVEL_PollingFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 4, 0), 0);
    EXPECT_TRUE(r.trace().empty());
}

// A completion that the pass reaching the tenth second sees: a time-out in
// modes 1 and 3 (they read the clock after the status), a success in modes
// 0 and 2 (their tests use the previous pass's clock reading).
TEST_F(KorvelEngineTest, CompletionInThePassThatReachesTenSeconds) {
    // Near the limit the driver charges its idle-poll maximum per read, so
    // the last read before the tenth second step comes at most that long
    // before it. A completion exactly that long before the step is seen by
    // that read and by no earlier one.
    const Nanos start_second = zirnsim::kClockEpoch / kSecond + 5;
    const Nanos command_time = start_second * kSecond + kSecond / 2;
    const Nanos completion = (start_second + 10) * kSecond - zirnsim::parts::kIdlePollMaxCost;
    struct Case {
        uint8_t mode;
        int result;
    };
    for (const Case c : {Case{1, -2}, Case{3, -2}, Case{0, 0}, Case{2, 0}}) {
        SCOPED_TRACE(int{c.mode});
        auto &r = start({{"program_ns", std::to_string(completion - command_time)}});
        cycle(0xAA005555);
        cycle(0x55002AAA);
        cycle(0xA0005555);
        zirnsim::clock_reset(command_time);
        cycle(0xA5001234);
        r.clear_trace();
        EXPECT_EQ(i_KORVEL_PollingFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, c.mode, 0xA5),
                  c.result);
        const auto reads = status_reads(r.trace());
        ASSERT_GE(reads.size(), 2U);
        EXPECT_EQ(reads.back().value, 0xA5U) << "the last read saw the completion";
        EXPECT_NE(reads[reads.size() - 2].value & 0x80, 0x80U) << "no read before it did";
        EXPECT_GE(reads.back().time, completion);
        EXPECT_LT(reads.back().time, (start_second + 10) * kSecond);
    }
}

// --- Raw accesses --------------------------------------------------------------

using KorvelRawAccessTest = KorvelEngineTest;

TEST_F(KorvelRawAccessTest, ByteReadsKeepTheLow8Bits) {
    // The board drives the upper data lines: the driver answers 0x140 for
    // the identification byte and 0x1xx for every byte after.
    auto &r = start({{"flash_id", "0x40"}, {"sector_erase_ns", "1000"}}, {{"wide_data", "0x100"}});
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    EXPECT_EQ(b_ProgressSelection, 3) << "0x140 was taken as 0x40";
    ASSERT_FALSE(r.trace().empty());
    EXPECT_EQ(r.trace()[4].value, 0x140U);

    std::fill_n(pb_WriteFlashBuffer, 100, 0xFF);
    std::fill_n(pb_ReadFlashBuffer, 100, 0x00);
    ul_ReadFilleBufferSize = 100;
    r.clear_trace();
    EXPECT_EQ(i_KORVEL_ReadFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0, 100), 0);
    EXPECT_EQ(r.trace()[1].value, 0x1FFU) << "a driver answer of 0x1FF";
    uint32_t index = 0;
    EXPECT_EQ(i_KORVEL_CompareReadWriteFlash(0, 100, &index), 0) << "read as 0xFF";
}

TEST_F(KorvelRawAccessTest, UsesTheRawRequestsOnBar1) {
    auto &r = start();
    b_ProgressSelection = 2;
    i_KORVEL_Write1ByteToFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x10, 0x00);
    for (const auto &t : r.trace()) {
        EXPECT_TRUE(t.request == Request::RawWrite || t.request == Request::RawRead);
        EXPECT_EQ(t.bar, ZIRN_BAR_LOCAL_BUS);
    }
}

TEST_F(KorvelRawAccessTest, ANonNegativeDriverResultCountsAsSuccess) {
    // The driver carries every request out but answers 1: the raw accesses
    // take that as success, so a whole erase and program work as usual.
    auto &r = start({}, {{"positive_result", "1"}});
    EXPECT_EQ(i_KORVEL_clearFlash(kBoard, BOARD_TYPE_KORVEL_10K20), 0);
    EXPECT_EQ(i_KORVEL_Write1ByteToFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x10, 0x5A), 0);
    EXPECT_EQ(r.memory(kBoard)[0x10], 0x5A);
    EXPECT_EQ(r.trace().back().result, 1);
}

TEST_F(KorvelRawAccessTest, ARefusedWriteGoesUnnoticedUntilThePoll) {
    auto &r = start({}, {{"refuse", "RAW_WRITE"}});
    b_ProgressSelection = 2;
    // Nothing was programmed: the poll reads 0xFF at the read address 0,
    // whose DQ7 never matches bit 7 of 0x5A.
    EXPECT_EQ(i_KORVEL_Write1ByteToFlash(descriptor(), BOARD_TYPE_KORVEL_10K20, 0x10, 0x5A), -2);
    EXPECT_EQ(r.memory(kBoard)[0x10], 0xFF);
}

} // namespace
