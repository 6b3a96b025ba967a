// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The request trace: line format, the file writer and the reader.
#include "trace.h"

#include "core_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

namespace zirnsim {
namespace {

using test_support::read_file;
using test_support::TempDir;

// Sample records: a successful raw write, a failed read with result -1, and a board-type request
// with zero width and a positive result.
const TraceRecord kWrite{1767225600500001000, 3, Request::RawWrite, 1, 4, 0x0, 0xAA005555, 0};
const TraceRecord kFailedRead{1767225600500002000, 15, Request::Read, 0, 4, 0x400, 0, -1};
const TraceRecord kPositive{42, 0, Request::GetBoardType, 0, 0, 0, 4, 7};

// Each record formats to exactly one line, and that line parses back to an equal record. The last
// case sets every field to its limit, so a truncated or sign-flipped field would show.
TEST(TraceFormatTest, OneLinePerRecord) {
    struct Case {
        TraceRecord record;
        const char *line;
    };
    const Case cases[] = {
        {kWrite,
         "1767225600500001000 3 RAW_WRITE bar=1 width=4 offset=0x0 value=0xaa005555 result=0"},
        {kFailedRead, "1767225600500002000 15 READ bar=0 width=4 offset=0x400 value=0x0 result=-1"},
        {kPositive, "42 0 BOARD_TYPE bar=0 width=0 offset=0x0 value=0x4 result=7"},
        {{UINT64_MAX, 255, Request::Unknown, UINT32_MAX, UINT32_MAX, UINT32_MAX, UINT32_MAX,
          INT32_MIN},
         "18446744073709551615 255 UNKNOWN bar=4294967295 width=4294967295 offset=0xffffffff "
         "value=0xffffffff result=-2147483648"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(format_trace_line(c.record), c.line);
        // Hex values are written in lower case with a 0x prefix even when zero, and the parser
        // must accept that form back.
        EXPECT_EQ(parse_trace_line(c.line), c.record) << c.line;
    }
}

// Names are upper case. request_from_name matches them exactly, so a lower-case name gives
// nullopt.
TEST(TraceFormatTest, NamesEveryRequestKind) {
    const std::pair<Request, const char *> names[] = {
        {Request::GetModulesId, "MODULES_ID"},
        {Request::GetBoardType, "BOARD_TYPE"},
        {Request::Read, "READ"},
        {Request::Write, "WRITE"},
        {Request::RawRead, "RAW_READ"},
        {Request::RawWrite, "RAW_WRITE"},
        {Request::Unknown, "UNKNOWN"},
    };
    for (const auto &[kind, name] : names) {
        EXPECT_STREQ(request_name(kind), name);
        EXPECT_EQ(request_from_name(name), kind);
    }
    EXPECT_EQ(request_from_name("read"), std::nullopt);
}

// The parser rejects: an empty line, the header line, a missing or an extra field, an unknown
// request name, a second field above 255, hex without 0x or without digits, and a first field that
// is not a number.
TEST(TraceFormatTest, RejectsLinesThatAreNotRecords) {
    for (const char *line : {
             "",
             "# zirnsim-trace 1",
             "1 2 READ bar=0 width=4 offset=0x400 value=0x0",
             "1 2 READ bar=0 width=4 offset=0x400 value=0x0 result=0 extra",
             "1 2 FETCH bar=0 width=4 offset=0x400 value=0x0 result=0",
             "1 256 READ bar=0 width=4 offset=0x400 value=0x0 result=0",
             "1 2 READ bar=0 width=4 offset=400 value=0x0 result=0",
             "1 2 READ bar=0 width=4 offset=0x value=0x0 result=0",
             "x 2 READ bar=0 width=4 offset=0x400 value=0x0 result=0",
         }) {
        EXPECT_EQ(parse_trace_line(line), std::nullopt) << line;
    }
}

// TearDown turns tracing off so that the shared trace state set by one test does not carry into
// the next.
class TraceFileTest : public ::testing::Test {
  protected:
    void TearDown() override { trace_off(); }
    TempDir temp_;
    std::filesystem::path file_ = temp_ / "trace";
};

TEST_F(TraceFileTest, WritesHeaderAndRecordsWhenFlushed) {
    trace_to_file(file_);
    EXPECT_TRUE(trace_enabled());
    trace_record(kWrite);
    trace_record(kFailedRead);
    trace_flush();
    EXPECT_EQ(read_file(file_), "# zirnsim-trace 1\n" + format_trace_line(kWrite) + "\n" +
                                    format_trace_line(kFailedRead) + "\n");
    EXPECT_EQ(read_trace_file(file_), (std::vector<TraceRecord>{kWrite, kFailedRead}));
}

// The record stays buffered and the file stays empty until trace_off, which writes out what is
// buffered.
TEST_F(TraceFileTest, BuffersUntilFlushedOrStopped) {
    trace_to_file(file_);
    trace_record(kWrite);
    EXPECT_EQ(read_file(file_), "");
    trace_off();
    EXPECT_EQ(read_trace_file(file_).size(), 1U);
}

// 20000 records overflow the buffer, so some reach the file before trace_off. Afterwards every
// record must appear once, in order, which the time field numbered from 0 checks.
TEST_F(TraceFileTest, LargeTracesSpillWhenTheBufferFills) {
    trace_to_file(file_);
    constexpr size_t kRecords = 20000; // well over a megabyte of lines
    for (size_t i = 0; i < kRecords; ++i) {
        TraceRecord r = kWrite;
        r.time = i;
        trace_record(r);
    }
    EXPECT_GT(std::filesystem::file_size(file_), 0U);
    trace_off();
    const auto records = read_trace_file(file_);
    ASSERT_EQ(records.size(), kRecords);
    for (size_t i = 0; i < kRecords; ++i) {
        ASSERT_EQ(records[i].time, i);
    }
}

// trace_to_file appends to a file that already starts with the header. Two sessions must read back
// as that one header followed by both records.
TEST_F(TraceFileTest, AppendsToATraceThatHasItsHeader) {
    // `zirnsim run` writes the header; each process of the command appends.
    std::ofstream(file_) << "# zirnsim-trace 1\n";
    trace_to_file(file_);
    trace_record(kWrite);
    trace_off();
    trace_to_file(file_);
    trace_record(kPositive);
    trace_off();
    EXPECT_EQ(read_trace_file(file_), (std::vector<TraceRecord>{kWrite, kPositive}));
}

TEST_F(TraceFileTest, ReportsUnwritableAndMalformedFiles) {
    // Opening a trace in a missing folder and reading a missing file both throw.
    EXPECT_THROW(trace_to_file(temp_ / "no" / "such" / "folder"), std::runtime_error);
    EXPECT_THROW(read_trace_file(temp_ / "missing"), std::runtime_error);
    std::ofstream(file_) << "1 2 READ bar=0 width=4 offset=0x400 value=0x0 result=0\n";
    EXPECT_THROW(read_trace_file(file_), std::runtime_error); // no header
    std::ofstream(file_) << "# zirnsim-trace 1\nnonsense\n";
    try {
        read_trace_file(file_);
        ADD_FAILURE() << "a malformed line was read";
    } catch (const std::runtime_error &e) {
        // The message gives the file's own line number of the bad line, which is 2, just after the
        // header.
        EXPECT_NE(std::string(e.what()).find(":2: not a trace record"), std::string::npos)
            << e.what();
    }
}

// The memory trace keeps every record until trace_clear. Once tracing is off, trace_record stores
// nothing.
TEST(TraceMemoryTest, KeepsRecordsUntilCleared) {
    trace_to_memory();
    trace_record(kWrite);
    trace_record(kPositive);
    EXPECT_EQ(trace_memory(), (std::vector<TraceRecord>{kWrite, kPositive}));
    trace_clear();
    EXPECT_TRUE(trace_memory().empty());
    trace_off();
    EXPECT_FALSE(trace_enabled());
    trace_record(kWrite);
    EXPECT_TRUE(trace_memory().empty());
}

} // namespace
} // namespace zirnsim
