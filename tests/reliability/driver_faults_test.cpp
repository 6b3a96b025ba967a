// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The driver faults that the reliability tests rest on: status bits stuck
// at a value, the chaos board (a seeded generator, or bytes a test feeds),
// and the settings of a kill at a chosen request.
#include "driver.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace zirnsim {
namespace {

// Every register answers this value, so any other value a test sees was put there by a fault.
constexpr uint32_t kBoardValue = 0x12345678;

// A board whose every register reads kBoardValue, and counts its reads.
class FakeBoard final : public BoardModel {
  public:
    // Ignores bar, width and offset, so only the fault layer can make one offset differ from
    // another; the count lets the chaos test check that a replaced answer still cost a board read.
    bool read(uint32_t, uint32_t, uint32_t, uint32_t &value) override {
        ++reads;
        value = kBoardValue;
        return true;
    }
    bool write(uint32_t, uint32_t, uint32_t, uint32_t) override { return true; }
    int reads = 0;
};

// A register read as the driver gets it: bar, width, offset; the value
// comes back in the first word.
struct ReadRecord {
    uint32_t bar;
    uint32_t width;
    uint32_t offset;
    // Holds the value to write for a write request; a read's answer comes back in bar instead (see
    // read()).
    uint32_t value;
};

// The defaulted == lets whole vectors of answers be compared, and lets runs of equal answers be
// counted.
struct Answer {
    bool ok;
    uint32_t value;
    bool operator==(const Answer &) const = default;
};

class DriverFaultsTest : public ::testing::Test {
  protected:
    // Type 3 is what the identification test expects back; the context points at fixture members,
    // so they live as long as every request made in the test.
    void SetUp() override {
        clock_reset(kClockEpoch);
        trace_off();
        context_.type = 3;
        context_.module_ids = &ids_;
        context_.settings = &settings_;
    }
    // driver_feed_chaos takes no board, so a fed script outlives the fixture; an empty feed ends
    // it, as the last test shows, and keeps a script from reaching the next test.
    void TearDown() override { driver_feed_chaos({}); }

    void set_faults(std::map<std::string, std::string> faults) {
        settings_.faults = std::move(faults);
        // A new DriverBoard starts its chaos afresh, so setting the same seed twice gives the same
        // answers from the first read; parse_driver_faults throws std::invalid_argument on a
        // malformed setting.
        board_ = DriverBoard{parse_driver_faults(settings_)};
    }

    Answer read(uint32_t offset) {
        ReadRecord record{0, 4, offset, 0};
        const int result =
            driver_request({0, model_, context_, board_, poll_}, kDriverRead, &record);
        // A non-zero result is a failed read, whatever bar then holds.
        return {result == 0, record.bar};
    }

    // No test sets a fault at 0x40, so these reads show only chaos or fed answers.
    std::vector<Answer> reads(size_t count, uint32_t offset = 0x40) {
        std::vector<Answer> out;
        for (size_t i = 0; i < count; ++i) {
            out.push_back(read(offset));
        }
        return out;
    }

    FakeBoard model_;
    std::array<uint32_t, 4> ids_{};
    Settings settings_;
    BoardContext context_;
    DriverBoard board_;
    DriverPoll poll_;
};

// --- stuck_bits --------------------------------------------------------------

TEST_F(DriverFaultsTest, StuckBitsForceTheirMaskOnTheirOffsetOnly) {
    // Entries are offset:mask:value, separated by commas: 0x12345678 | 1 = 0x12345679, and
    // 0x12345678 & ~0xFF00 = 0x12340078.
    set_faults({{"stuck_bits", "0x404:0x1:0x1, 0x408:0xFF00:0"}});
    EXPECT_EQ(read(0x404), (Answer{true, kBoardValue | 1}));
    EXPECT_EQ(read(0x408), (Answer{true, kBoardValue & ~0xFF00U}));
    EXPECT_EQ(read(0x40C), (Answer{true, kBoardValue}));
}

TEST_F(DriverFaultsTest, StuckBitsStayOffAFailingRead) {
    // The failure wins: the stuck bit is not applied to a read that fails.
    set_faults({{"stuck_bits", "0x404:0x1:0x1"}, {"fail_read", "0x404"}});
    EXPECT_FALSE(read(0x404).ok);
}

TEST_F(DriverFaultsTest, MalformedSettingsAreRefused) {
    // Each setting is parsed on its own, and the streamed key=value names the case that failed to
    // throw; the cases are a missing value, a non-number, a mask over 32 bits, negative numbers
    // and a word.
    for (const auto &[key, value] :
         std::vector<std::pair<std::string, std::string>>{{"stuck_bits", "0x404:1"},
                                                          {"stuck_bits", "0x404:1:x"},
                                                          {"stuck_bits", "0x404:0x1FFFFFFFF:0"},
                                                          {"chaos_seed", "-1"},
                                                          {"chaos_seed", "seven"},
                                                          {"kill_after", "-5"}}) {
        settings_.faults = {{key, value}};
        EXPECT_THROW(parse_driver_faults(settings_), std::invalid_argument) << key << "=" << value;
    }
}

TEST_F(DriverFaultsTest, KillAfterIsParsedAndAbsentByDefault) {
    // With no key, kill_after stays empty; hex is accepted: 0x100 gives 256.
    EXPECT_FALSE(parse_driver_faults(settings_).kill_after.has_value());
    settings_.faults = {{"kill_after", "0x100"}};
    EXPECT_EQ(parse_driver_faults(settings_).kill_after, 256U);
}

// --- chaos_seed ------------------------------------------------------------------

TEST_F(DriverFaultsTest, ChaosIsTheSameForTheSameSeedAndDiffersForAnother) {
    set_faults({{"chaos_seed", "7"}});
    const auto first = reads(4096);
    // Setting the faults again restarts the generator, so the second 4096 answers must match the
    // first.
    set_faults({{"chaos_seed", "7"}});
    EXPECT_EQ(reads(4096), first);
    set_faults({{"chaos_seed", "8"}});
    EXPECT_NE(reads(4096), first);
}

TEST_F(DriverFaultsTest, ChaosAnswersEveryReadWithValuesRunsAndFailures) {
    set_faults({{"chaos_seed", "1"}});
    // 1 << 20 = 1048576 reads, and the board sees each one.
    const auto answers = reads(1 << 20);
    EXPECT_EQ(model_.reads, 1 << 20) << "the board still sees every read";
    const auto failed =
        std::count_if(answers.begin(), answers.end(), [](const Answer &a) { return !a.ok; });
    EXPECT_GT(failed, 0);
    // A value the board never answers, and a long run of one answer: a bit
    // stuck for longer than a time limit.
    const auto board = std::count_if(answers.begin(), answers.end(), [](const Answer &a) {
        return a.ok && a.value == kBoardValue;
    });
    // Chaos changes every successful answer, so not one of them equals the board's plain value.
    EXPECT_EQ(board, 0);
    size_t longest = 1;
    size_t run = 1;
    for (size_t i = 1; i < answers.size(); ++i) {
        // A run grows while consecutive answers are equal, failures included, and restarts at 1
        // otherwise.
        run = answers[i] == answers[i - 1] ? run + 1 : 1;
        longest = std::max(longest, run);
    }
    EXPECT_GE(longest, 1024U);
}

TEST_F(DriverFaultsTest, ChaosLeavesWritesAndIdentificationAlone) {
    set_faults({{"chaos_seed", "3"}});
    // Starts at 99 so that a request leaving it untouched would fail the check for 3.
    uint32_t type = 99;
    EXPECT_EQ(driver_request({0, model_, context_, board_, poll_}, kDriverGetBoardType, &type), 0);
    EXPECT_EQ(type, 3U);
    ReadRecord write{0, 4, 0x40, 1};
    EXPECT_EQ(driver_request({0, model_, context_, board_, poll_}, kDriverWrite, &write), 0);
}

// --- fed bytes -------------------------------------------------------------------

// One record of a fed chaos script.
std::vector<uint8_t> record(uint8_t control, uint16_t gap, uint32_t value, uint8_t repeat) {
    // Eight bytes: control, gap as 16 bits low byte first, value as 32 bits low byte first,
    // repeat; gap 2 gives bytes 0x02, 0x00.
    return {control,
            static_cast<uint8_t>(gap),
            static_cast<uint8_t>(gap >> 8),
            static_cast<uint8_t>(value),
            static_cast<uint8_t>(value >> 8),
            static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 24),
            repeat};
}

// Records are joined with nothing between them, so the driver splits the script every eight bytes.
std::vector<uint8_t> script(std::initializer_list<std::vector<uint8_t>> records) {
    std::vector<uint8_t> bytes;
    for (const auto &r : records) {
        bytes.insert(bytes.end(), r.begin(), r.end());
    }
    return bytes;
}

TEST_F(DriverFaultsTest, FedBytesScriptTheReadsAndThenTheBoardAnswers) {
    set_faults({});
    const Answer board{true, kBoardValue};
    driver_feed_chaos(script({
        record(0x00, 2, 0xAAAA5555, 0), // two board reads, then one read of 0xAAAA5555
        record(0x01, 0, 0x000000FF, 0), // xor
        record(0x02, 0, 0x80000000, 1), // or, twice (1 << 1)
        record(0x03, 1, 0, 0),          // one board read, then one failing read
        record(0x10, 1, 7, 0),          // gap 1 << 1 = 2 board reads, then 7
        {0xFF, 0xFF, 0xFF},             // a rest shorter than a record: ignored
    }));
    // The script covers 11 reads (2+1+1+2+1+1+2+1); the twelfth shows the board answering once the
    // script is spent.
    EXPECT_EQ(reads(12), (std::vector<Answer>{board,
                                              board,
                                              {true, 0xAAAA5555},
                                              {true, kBoardValue ^ 0xFF},
                                              {true, kBoardValue | 0x80000000},
                                              {true, kBoardValue | 0x80000000},
                                              board,
                                              {false, 0},
                                              board,
                                              board,
                                              {true, 7},
                                              board}));
}

TEST_F(DriverFaultsTest, FedRepeatsArePowersOfTwo) {
    set_faults({});
    // Repeat 3 gives 1 << 3 = 8 answers of 1; the ninth read comes from the board.
    driver_feed_chaos(record(0x00, 0, 1, 3));
    const auto answers = reads(9);
    EXPECT_EQ(std::count(answers.begin(), answers.end(), Answer{true, 1}), 8);
    EXPECT_EQ(answers.back(), (Answer{true, kBoardValue}));
}

TEST_F(DriverFaultsTest, FeedTakesThePlaceOfTheSeedAndAnEmptyFeedEndsIt) {
    set_faults({{"chaos_seed", "5"}});
    const auto seeded = reads(4);
    // The board is rebuilt here, so the seeded chaos has not advanced while the feed runs.
    set_faults({{"chaos_seed", "5"}});
    // Repeat 1 gives two answers of 42; after them the board answers directly, not the seed.
    driver_feed_chaos(record(0x00, 0, 42, 1));
    EXPECT_EQ(reads(4), (std::vector<Answer>{
                            {true, 42}, {true, 42}, {true, kBoardValue}, {true, kBoardValue}}));
    // Once the feed is emptied, the seed's sequence starts from its first answer, matching the
    // baseline taken above.
    driver_feed_chaos({});
    EXPECT_EQ(reads(4), seeded) << "the board's own chaos takes over from its start";
}

} // namespace
} // namespace zirnsim
