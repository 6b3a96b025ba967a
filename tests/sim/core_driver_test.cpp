// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The simulated board driver: request decoding, what each request reads and
// writes of its argument, generic faults, request costs and the trace.
#include "driver.h"
#include "known_settings.h"
#include "parts.h"
#include "rack.h"
#include "trace.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace zirnsim {
namespace {

// Tests the simulated driver by calling driver_request against a fake BoardModel that answers each
// register with a value built from its address, fails one offset and records the last access and
// the number of calls. Argument records sit at the start of buffers filled with a sentinel, so any
// word the driver reads past or writes shows up. Faults are parsed from Settings into the
// DriverBoard. The DriverBoard and DriverPoll persist across requests within a test, so
// refuse_after counts and idle-poll costs carry from one request to the next. Every request
// advances the global clock and is recorded in an in-memory trace. The last test goes through
// driver_ioctl over a rack built in a temporary directory.
constexpr uint32_t kSentinelWord = 0xA5A5A5A5;
constexpr uint32_t kBoardType = 3;
// Module ids include 0 and all bits set, so both extremes must come back unchanged.
constexpr std::array<uint32_t, 4> kModuleIds = {0x544C3132, 0x53433130, 0, 0xFFFFFFFF};

// A board whose registers answer a value made of their address, and which
// fails reads of one offset; it remembers the last access.
class FakeBoard final : public BoardModel {
  public:
    static constexpr uint32_t kFailingOffset = 0x99;
    // The answer packs bar into the top byte, width into the next and offset into the low 16 bits,
    // so answer(1, 1, 3) = 0x01010003.
    static uint32_t answer(uint32_t bar, uint32_t width, uint32_t offset) {
        return 0x1000000U * bar + 0x10000U * width + offset;
    }

    // The last access records a value of 0 for reads. On failure, 0xDEAD is put into value so that
    // any copy into the caller's record would show.
    bool read(uint32_t bar, uint32_t width, uint32_t offset, uint32_t &value) override {
        ++reads;
        last = {bar, width, offset, 0};
        if (offset == kFailingOffset) {
            value = 0xDEAD; // must not reach the caller
            return false;
        }
        value = answer(bar, width, offset);
        return true;
    }
    bool write(uint32_t bar, uint32_t width, uint32_t offset, uint32_t value) override {
        ++writes;
        last = {bar, width, offset, value};
        return offset != kFailingOffset;
    }

    int reads = 0;
    int writes = 0;
    std::array<uint32_t, 4> last{};
};

class DriverTest : public ::testing::Test {
  protected:
    // Index 5 matches the index that request passes to driver_request and the index expected in
    // the trace records. module_ids and settings point at fields of the fixture.
    void SetUp() override {
        clock_reset(kClockEpoch);
        trace_to_memory();
        context_.index = 5;
        context_.type = kBoardType;
        context_.module_ids = &ids_;
        context_.settings = &settings_;
    }
    void TearDown() override { trace_off(); }

    // parse_driver_faults throws std::invalid_argument on malformed settings, as
    // MalformedFaultsAreRejected shows, so a bad map fails here before any request.
    void set_faults(std::map<std::string, std::string> faults) {
        settings_.faults = std::move(faults);
        board_.faults = parse_driver_faults(settings_);
    }

    // A new request struct is built on each call, but it refers to the fixture's board_ and poll_,
    // so their state carries over between calls.
    int request(unsigned long number, void *argument) {
        return driver_request({5, model_, context_, board_, poll_}, number, argument);
    }

    // A register record inside a larger buffer of sentinel bytes, to see
    // exactly which bytes the driver touches.
    struct Buffer {
        // The buffer holds eight words; a register record takes words 0 to 3 as bar, width, offset
        // and value.
        std::array<uint32_t, 8> words;
        Buffer() { words.fill(kSentinelWord); }
        void set(uint32_t bar, uint32_t width, uint32_t offset, uint32_t value) {
            words[0] = bar;
            words[1] = width;
            words[2] = offset;
            words[3] = value;
        }
    };

    FakeBoard model_;
    std::array<uint32_t, 4> ids_ = kModuleIds;
    Settings settings_;
    BoardContext context_;
    DriverBoard board_;
    DriverPoll poll_;
};

TEST_F(DriverTest, ClassifiesExactlyTheSixRequestNumbers) {
    struct Case {
        unsigned long number;
        Request kind;
    };
    const Case cases[] = {
        {0x8008411DUL, Request::GetModulesId},
        {0x4008413EUL, Request::GetBoardType},
        {0xC008413DUL, Request::Read},
        {0x4008413DUL, Request::RawRead},
        {0xC008413CUL, Request::Write},
        {0x4008413CUL, Request::RawWrite},
        // Other directions, sizes, types and numbers are not the driver's.
        {0x8008413DUL, Request::Unknown},
        {0x0008413DUL, Request::Unknown},
        {0xC004413DUL, Request::Unknown},
        {0xC010413CUL, Request::Unknown},
        {0xC008423DUL, Request::Unknown},
        {0xC008413BUL, Request::Unknown},
        {0x4008411DUL, Request::Unknown},
        {0x8008413EUL, Request::Unknown},
        {0, Request::Unknown},
        {0x1C008413DUL, Request::Unknown},
    };
    // The last case sets a bit above the low 32, whose lower half is the Read number, so the
    // classification must look at the whole unsigned long.
    for (const auto &c : cases) {
        EXPECT_EQ(classify_request(c.number), c.kind) << std::hex << c.number;
    }
}

TEST_F(DriverTest, BoardTypeWritesOneWordOnly) {
    Buffer b;
    EXPECT_EQ(request(kDriverGetBoardType, b.words.data()), 0);
    EXPECT_EQ(b.words[0], kBoardType);
    for (size_t i = 1; i < b.words.size(); ++i) {
        EXPECT_EQ(b.words[i], kSentinelWord) << "word " << i;
    }
}

TEST_F(DriverTest, ModuleIdsWriteSixteenBytesOnly) {
    Buffer b;
    EXPECT_EQ(request(kDriverGetModulesId, b.words.data()), 0);
    for (size_t slot = 0; slot < 4; ++slot) {
        EXPECT_EQ(b.words[slot], kModuleIds[slot]) << "slot " << slot;
    }
    for (size_t i = 4; i < b.words.size(); ++i) {
        EXPECT_EQ(b.words[i], kSentinelWord) << "word " << i;
    }
}

TEST_F(DriverTest, BothReadEncodingsReadThreeWordsAndWriteOnlyWordOne) {
    // A read takes bar, width and offset from words 0 to 2 and writes the answer over word 0 only.
    // The model records 0 as the value because FakeBoard::read always does.
    for (const unsigned long number : {kDriverRead, kDriverRawRead}) {
        Buffer b;
        b.words[0] = 1;
        b.words[1] = 1;
        b.words[2] = 3;
        // Word 4 keeps its sentinel: the driver neither reads nor writes it.
        EXPECT_EQ(request(number, b.words.data()), 0);
        EXPECT_EQ(b.words[0], FakeBoard::answer(1, 1, 3));
        EXPECT_EQ(b.words[1], 1U);
        EXPECT_EQ(b.words[2], 3U);
        for (size_t i = 3; i < b.words.size(); ++i) {
            EXPECT_EQ(b.words[i], kSentinelWord) << "word " << i;
        }
        EXPECT_EQ(model_.last, (std::array<uint32_t, 4>{1, 1, 3, 0}));
    }
    // model_ is shared by both loop iterations, so its read count reaches 2.
    EXPECT_EQ(model_.reads, 2);
}

TEST_F(DriverTest, BothWriteEncodingsPassFourWordsAndWriteNothing) {
    for (const unsigned long number : {kDriverWrite, kDriverRawWrite}) {
        Buffer b;
        b.set(0, 4, 0x40C, 0x78563412);
        const Buffer before = b;
        EXPECT_EQ(request(number, b.words.data()), 0);
        EXPECT_EQ(b.words, before.words);
        EXPECT_EQ(model_.last, (std::array<uint32_t, 4>{0, 4, 0x40C, 0x78563412}));
    }
    EXPECT_EQ(model_.writes, 2);
}

TEST_F(DriverTest, FailuresLeaveTheRecordUntouched) {
    struct Case {
        const char *what;
        unsigned long number;
        int error;
    };
    // The record uses FakeBoard::kFailingOffset, so each known request fails inside the model with
    // EIO, while the unknown number fails with ENOTTY before reaching it. Either way, all eight
    // words must match the copy taken before.
    const Case cases[] = {
        {"unknown number", 0xC008413BUL, ENOTTY},
        {"failing read", kDriverRead, EIO},
        {"failing raw read", kDriverRawRead, EIO},
        {"failing write", kDriverWrite, EIO},
    };
    for (const auto &c : cases) {
        Buffer b;
        b.set(0, 4, FakeBoard::kFailingOffset, 7);
        const Buffer before = b;
        // Clearing errno first means a value left by an earlier call cannot satisfy the check.
        errno = 0;
        EXPECT_EQ(request(c.number, b.words.data()), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
        EXPECT_EQ(b.words, before.words) << c.what;
    }
}

TEST_F(DriverTest, UnknownRequestReachesNoModelAndIsTraced) {
    Buffer b;
    EXPECT_EQ(request(0x5555UL, b.words.data()), -1);
    EXPECT_EQ(model_.reads + model_.writes, 0);
    // For an unknown request, the trace stores the request number itself in its value field.
    ASSERT_EQ(trace_memory().size(), 1U);
    EXPECT_EQ(trace_memory()[0].request, Request::Unknown);
    EXPECT_EQ(trace_memory()[0].value, 0x5555U);
    EXPECT_EQ(trace_memory()[0].result, -1);
}

// All six request numbers fail with EFAULT on a null argument.
TEST_F(DriverTest, NullArgumentIsAFault) {
    for (const unsigned long number : {kDriverGetBoardType, kDriverGetModulesId, kDriverRead,
                                       kDriverRawRead, kDriverWrite, kDriverRawWrite}) {
        errno = 0;
        EXPECT_EQ(request(number, nullptr), -1);
        EXPECT_EQ(errno, EFAULT);
    }
}

TEST_F(DriverTest, RefusedKindsFailWithoutReachingTheBoard) {
    // The refuse list accepts a space after a comma. A refused request fails with EIO, neither
    // calls the model nor changes the record.
    set_faults({{"refuse", "READ, WRITE,MODULES_ID"}});
    Buffer b;
    b.set(0, 4, 0x10, 1);
    const Buffer before = b;
    for (const unsigned long number : {kDriverRead, kDriverWrite, kDriverGetModulesId}) {
        errno = 0;
        EXPECT_EQ(request(number, b.words.data()), -1) << std::hex << number;
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(b.words, before.words);
    }
    EXPECT_EQ(model_.reads + model_.writes, 0);
    // The other encodings of the same numbers are other kinds.
    EXPECT_EQ(request(kDriverRawRead, b.words.data()), 0);
    EXPECT_EQ(request(kDriverRawWrite, b.words.data()), 0);
    EXPECT_EQ(request(kDriverGetBoardType, b.words.data()), 0);
}

TEST_F(DriverTest, RefuseAfterCountsSuccessesOfThatKind) {
    // With refuse_after 2, the first two successful BoardType requests pass and later ones fail;
    // the ModulesId request in between is not counted. A refused BoardType request leaves the
    // caller's word at 77.
    set_faults({{"refuse", "BOARD_TYPE"}, {"refuse_after", "2"}});
    uint32_t type = 0;
    EXPECT_EQ(request(kDriverGetBoardType, &type), 0);
    Buffer b;
    EXPECT_EQ(request(kDriverGetModulesId, b.words.data()), 0); // another kind: not counted
    EXPECT_EQ(request(kDriverGetBoardType, &type), 0);
    type = 77;
    EXPECT_EQ(request(kDriverGetBoardType, &type), -1);
    EXPECT_EQ(request(kDriverGetBoardType, &type), -1);
    EXPECT_EQ(type, 77U);
}

TEST_F(DriverTest, PositiveResultCarriesTheRequestOut) {
    // A positive_result of 3 makes successful requests return 3 instead of 0, while reads, writes
    // and the board type still take effect.
    set_faults({{"positive_result", "3"}});
    Buffer b;
    b.set(1, 4, 0x20, 0);
    EXPECT_EQ(request(kDriverRead, b.words.data()), 3);
    EXPECT_EQ(b.words[0], FakeBoard::answer(1, 4, 0x20));
    b.set(1, 4, 0x24, 9);
    EXPECT_EQ(request(kDriverRawWrite, b.words.data()), 3);
    EXPECT_EQ(model_.last, (std::array<uint32_t, 4>{1, 4, 0x24, 9}));
    uint32_t type = 0;
    EXPECT_EQ(request(kDriverGetBoardType, &type), 3);
    EXPECT_EQ(type, kBoardType);
}

TEST_F(DriverTest, FailReadFailsReadsOfTheListedOffsetsOnly) {
    // The fail_read offsets may be written in hex or in decimal. Reads of those offsets fail for
    // both encodings and leave word 0 at the 0 it was set to; writes to them still succeed, and a
    // neighbouring unlisted offset such as 0x404 reads normally.
    set_faults({{"fail_read", "0x400,12"}});
    for (const uint32_t offset : {0x400U, 12U}) {
        for (const unsigned long number : {kDriverRead, kDriverRawRead}) {
            Buffer b;
            b.set(0, 4, offset, 0);
            EXPECT_EQ(request(number, b.words.data()), -1) << offset;
            EXPECT_EQ(b.words[0], 0U);
        }
        Buffer w;
        w.set(0, 4, offset, 1);
        EXPECT_EQ(request(kDriverWrite, w.words.data()), 0) << offset;
    }
    Buffer b;
    b.set(0, 4, 0x404, 0);
    EXPECT_EQ(request(kDriverRead, b.words.data()), 0);
}

TEST_F(DriverTest, MalformedFaultsAreRejected) {
    // Rejected: unknown refuse words, a negative refuse_after, a positive_result of zero or below,
    // bad hex, empty list items, flags other than 1, and signal names such as USR1 or lower-case
    // term. The accepted map shows TSTP mapping to SIGTSTP.
    const std::map<std::string, std::string> cases[] = {
        {{"refuse", "READS"}},      {{"refuse", "UNKNOWN"}},     {{"refuse_after", "-1"}},
        {{"positive_result", "0"}}, {{"positive_result", "-2"}}, {{"fail_read", "0x40g"}},
        {{"fail_read", "1,,2"}},    {{"missing", "yes"}},        {{"open_denied", "2"}},
        {{"signal", "USR1"}},       {{"signal", "term"}},
    };
    for (const auto &faults : cases) {
        Settings s{{}, faults};
        EXPECT_THROW(parse_driver_faults(s), std::invalid_argument) << faults.begin()->first;
    }
    Settings ok{
        {}, {{"missing", "1"}, {"refuse", "RAW_READ"}, {"open_denied", "1"}, {"signal", "TSTP"}}};
    const auto faults = parse_driver_faults(ok);
    EXPECT_TRUE(faults.missing);
    EXPECT_TRUE(faults.open_denied);
    EXPECT_TRUE(faults.refuse[static_cast<size_t>(Request::RawRead)]);
    EXPECT_FALSE(faults.refuse[static_cast<size_t>(Request::Read)]);
    EXPECT_EQ(faults.signal, SIGTSTP);
}

// The words that `refuse` takes are the trace's names of the six requests.
TEST_F(DriverTest, RefuseNamesEveryRequestAsTheTraceDoes) {
    std::string names;
    // Every request kind but the last, named as the trace names them and joined by "|", must equal
    // the text of the known refuse fault for every board.
    for (size_t i = 0; i + 1 < kRequestKinds; ++i) {
        names += (names.empty() ? "" : "|") + std::string(request_name(static_cast<Request>(i)));
    }
    EXPECT_EQ(known_setting(kEveryBoard, SettingKind::Fault, "refuse").value.text, names);
}

TEST_F(DriverTest, EveryRequestCostsTheRequestTime) {
    Buffer b;
    b.set(0, 4, 0x10, 0);
    // A read, a write and an unknown number cost one kRequestCost each, so the clock ends three
    // costs past the epoch.
    request(kDriverRead, b.words.data());
    b.set(0, 4, 0x10, 0);
    request(kDriverWrite, b.words.data());
    request(0x1234UL, b.words.data()); // a refused number costs the system call too
    EXPECT_EQ(clock_now(), kClockEpoch + 3 * parts::kRequestCost);
}

TEST_F(DriverTest, IdlePollCostDoublesEveryStepUpToTheCap) {
    struct Case {
        uint64_t repeats;
        Nanos cost;
    };
    // Up to kIdlePollStep repeats cost one kRequestCost, and the cost doubles with each further
    // step: 9 * kIdlePollStep + 1 repeats cost 2^9 = 512 request costs. From 10 steps on, and at
    // UINT64_MAX, the cost stays at kIdlePollMaxCost.
    const Case cases[] = {
        {0, parts::kRequestCost},
        {1, parts::kRequestCost},
        {parts::kIdlePollStep, parts::kRequestCost},
        {parts::kIdlePollStep + 1, 2 * parts::kRequestCost},
        {2 * parts::kIdlePollStep, 2 * parts::kRequestCost},
        {2 * parts::kIdlePollStep + 1, 4 * parts::kRequestCost},
        {9 * parts::kIdlePollStep + 1, 512 * parts::kRequestCost},
        {10 * parts::kIdlePollStep + 1, parts::kIdlePollMaxCost},
        {UINT64_MAX, parts::kIdlePollMaxCost},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(idle_poll_cost(c.repeats), c.cost) << c.repeats;
    }
}

TEST_F(DriverTest, HealthyPollIsModelledClosely) {
    // 2000 reads of one status register: 1 + 1999 repeats, of which 975
    // cost double.
    Buffer b;
    for (int i = 0; i < 2000; ++i) {
        b.set(1, 1, 3, 0);
        request(kDriverRawRead, b.words.data());
    }
    const Nanos elapsed = clock_now() - kClockEpoch;
    // The first read and the single-cost repeats make 1025 reads, so single-cost repeats run from
    // 1 to 1024, and the 975 later repeats cost double.
    EXPECT_EQ(elapsed, (1025 + 2 * 975) * parts::kRequestCost);
}

TEST_F(DriverTest, StuckPollReachesTwoMinutesInFewRequests) {
    Buffer b;
    // If each read at the cap costs 1 ms, as the comment below has it, 120 s takes about 120000
    // requests, which these bounds bracket.
    const Nanos limit = kClockEpoch + Nanos{120} * 1000000000;
    uint64_t requests = 0;
    while (clock_now() < limit) {
        b.set(0, 4, 0x420, 0);
        request(kDriverRead, b.words.data());
        ++requests;
    }
    EXPECT_LT(requests, 150000U);
    EXPECT_GT(requests, 100000U); // the cap keeps a poll's resolution at 1 ms
}

TEST_F(DriverTest, AnyOtherRequestEndsTheIdlePoll) {
    Buffer b;
    // Three steps of repeats raise the poll's cost well above one request cost before the
    // interruptions begin.
    for (uint64_t i = 0; i < 3 * parts::kIdlePollStep; ++i) {
        b.set(0, 4, 0x420, 0);
        request(kDriverRead, b.words.data());
    }
    struct Case {
        const char *what;
        unsigned long number;
        uint32_t bar, width, offset;
    };
    const Case interruptions[] = {
        {"write", kDriverWrite, 0, 4, 0x420},        {"other offset", kDriverRead, 0, 4, 0x424},
        {"other width", kDriverRead, 0, 1, 0x420},   {"other bar", kDriverRead, 1, 4, 0x420},
        {"other kind", kDriverRawRead, 0, 4, 0x420},
    };
    // Each interruption changes one of kind, bar, width or offset, or is a write. The read after
    // it is then the first of a new poll and costs exactly one kRequestCost.
    for (const auto &c : interruptions) {
        b.set(c.bar, c.width, c.offset, 0);
        request(c.number, b.words.data());
        b.set(0, 4, 0x420, 0);
        const Nanos before = clock_now();
        request(kDriverRead, b.words.data());
        EXPECT_EQ(clock_now() - before, parts::kRequestCost) << c.what;
    }
}

TEST_F(DriverTest, TraceRecordsEveryRequestWithItsTimeAndOutcome) {
    Buffer b;
    b.set(1, 1, 3, 0);
    request(kDriverRawRead, b.words.data());
    b.set(0, 4, 0x404, 0x21);
    request(kDriverWrite, b.words.data());
    b.set(0, 4, FakeBoard::kFailingOffset, 0);
    request(kDriverRead, b.words.data());
    uint32_t type = 0;
    request(kDriverGetBoardType, &type);
    request(kDriverGetModulesId, b.words.data());
    const Nanos c = parts::kRequestCost;
    // The fields are time, board index, request, bar, width, offset, value and result. Each
    // request is stamped with the clock before its own cost is added, so the first is at
    // kClockEpoch. The failing read records the record's value of 0 and a result of -1. BoardType
    // records the type as its value, and ModulesId records zeros.
    const std::vector<TraceRecord> expected = {
        {kClockEpoch, 5, Request::RawRead, 1, 1, 3, FakeBoard::answer(1, 1, 3), 0},
        {kClockEpoch + c, 5, Request::Write, 0, 4, 0x404, 0x21, 0},
        {kClockEpoch + 2 * c, 5, Request::Read, 0, 4, FakeBoard::kFailingOffset, 0, -1},
        {kClockEpoch + 3 * c, 5, Request::GetBoardType, 0, 0, 0, kBoardType, 0},
        {kClockEpoch + 4 * c, 5, Request::GetModulesId, 0, 0, 0, 0, 0},
    };
    EXPECT_EQ(trace_memory(), expected);
}

TEST_F(DriverTest, NothingIsTracedWhenTheTraceIsOff) {
    trace_off();
    uint32_t type = 0;
    request(kDriverGetBoardType, &type);
    EXPECT_TRUE(trace_memory().empty());
}

// The driver over a rack: boards by index, and their descriptions' faults.
TEST(DriverRackTest, ServesTheRacksBoardsByIndex) {
    // The process id in the directory name keeps runs in parallel processes from sharing a rack.
    // The inner braces destroy the Rack before remove_all deletes its directory.
    const auto dir =
        std::filesystem::temp_directory_path() / ("zirnsim-driver-" + std::to_string(::getpid()));
    create_rack(dir,
                {{.index = 2, .type = 9, .modules = kModuleIds, .faults = {{"refuse", "WRITE"}}}});
    {
        Rack rack(dir);
        uint32_t type = 0;
        EXPECT_EQ(driver_ioctl(rack, 2, kDriverGetBoardType, &type), 0);
        EXPECT_EQ(type, 9U);
        std::array<uint32_t, 4> ids{};
        EXPECT_EQ(driver_ioctl(rack, 2, kDriverGetModulesId, ids.data()), 0);
        EXPECT_EQ(ids, kModuleIds);
        // A board of a type the tool does not serve: reads fail, writes are
        // taken, unless a fault refuses them.
        std::array<uint32_t, 4> record = {0, 4, 0, 0};
        // Board 2 has type 9: reads fail, a raw write is taken, and the refuse fault from its
        // description fails the Write. Index 3 has no board, which gives ENODEV.
        EXPECT_EQ(driver_ioctl(rack, 2, kDriverRead, record.data()), -1);
        EXPECT_EQ(driver_ioctl(rack, 2, kDriverRawWrite, record.data()), 0);
        EXPECT_EQ(driver_ioctl(rack, 2, kDriverWrite, record.data()), -1);
        errno = 0;
        EXPECT_EQ(driver_ioctl(rack, 3, kDriverGetBoardType, &type), -1);
        EXPECT_EQ(errno, ENODEV);
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace zirnsim
