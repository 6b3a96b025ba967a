// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The KORVEL engine in-process over a simulated rack: a fixture that makes
// one KORVEL board, and views of the request trace that the tests compare.
#ifndef SETZIRN_TESTS_UNIT_KORVEL_TEST_SUPPORT_H
#define SETZIRN_TESTS_UNIT_KORVEL_TEST_SUPPORT_H

#include "parts.h"
#include "testing.h"
#include "zirn.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace korvel_test {

using Map = std::map<std::string, std::string>;
using zirnsim::Nanos;
using zirnsim::Request;
using zirnsim::TraceRecord;

inline constexpr Nanos kMilli = 1000000;
inline constexpr Nanos kSecond = 1000 * kMilli;
inline constexpr uint8_t kBoard = 0;

// One access of the engine in a compact form: "W0=aa005555" (32-bit write
// of offset 0), "W4=1234", "R3" (8-bit read of offset 3), "R0" (32-bit read
// of offset 0). Anything else is spelled out so that it shows in a diff.
inline std::string access(const TraceRecord &r) {
    char text[96];
    if (r.request == Request::RawWrite && r.bar == ZIRN_BAR_LOCAL_BUS && r.width == 4) {
        snprintf(text, sizeof text, "W%x=%x", r.offset, r.value);
    } else if (r.request == Request::RawRead && r.bar == ZIRN_BAR_LOCAL_BUS &&
               ((r.width == 1 && r.offset == 3) || (r.width == 4 && r.offset == 0))) {
        snprintf(text, sizeof text, "R%x", r.offset);
    } else {
        snprintf(text, sizeof text, "%s bar=%u width=%u offset=%x value=%x",
                 zirnsim::request_name(r.request), r.bar, r.width, r.offset, r.value);
    }
    return text;
}

// The trace as accesses, each run of back-to-back identical reads (a poll)
// folded into one entry with a "+" after it.
inline std::vector<std::string> accesses(const std::vector<TraceRecord> &trace) {
    std::vector<std::string> out;
    for (const auto &r : trace) {
        std::string a = access(r);
        if (a[0] == 'R' && !out.empty() && (out.back() == a || out.back() == a + "+")) {
            out.back() = a + "+";
        } else {
            out.push_back(std::move(a));
        }
    }
    return out;
}

inline std::vector<std::string> words(std::initializer_list<uint32_t> cycleWords) {
    std::vector<std::string> out;
    for (const uint32_t w : cycleWords) {
        char text[16];
        snprintf(text, sizeof text, "W0=%x", w);
        out.emplace_back(text);
    }
    return out;
}

inline void append(std::vector<std::string> &to, const std::vector<std::string> &more) {
    to.insert(to.end(), more.begin(), more.end());
}

inline std::vector<TraceRecord> status_reads(const std::vector<TraceRecord> &trace) {
    std::vector<TraceRecord> out;
    std::copy_if(trace.begin(), trace.end(), std::back_inserter(out), [](const TraceRecord &r) {
        return r.request == Request::RawRead && r.width == 1 && r.offset == 3;
    });
    return out;
}

// Standard output of `body`, whose own output only.
template <typename Body> std::string stdout_of(Body body) {
    fflush(stdout);
    ::testing::internal::CaptureStdout();
    body();
    fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

template <typename Body> std::string stderr_of(Body body) {
    fflush(stderr);
    ::testing::internal::CaptureStderr();
    body();
    fflush(stderr);
    return ::testing::internal::GetCapturedStderr();
}

class KorvelEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        forget_descriptors();
        b_ProgressSelection = 0;
        ul_ReadFilleBufferSize = 0;
        ul_FlashStartAddress = 0;
    }
    void TearDown() override {
        // The tool keeps its descriptors for ever; each test starts anew.
        for (const int fd : _boards) {
            if (fd > 0) {
                close(fd);
            }
        }
        forget_descriptors();
        rack_.reset();
    }

    // Board 0, a KORVEL 10K20 unless said otherwise.
    zirnsim::testing::ScopedRack &start(const Map &options = {}, const Map &faults = {},
                                        uint32_t type = BOARD_TYPE_KORVEL_10K20) {
        rack_.reset();
        zirnsim::testing::BoardSpec spec;
        spec.index = kBoard;
        spec.type = type;
        spec.modules = {0x53433130, 0x544C3132, 0x53493131, 0x50573130};
        spec.options = options;
        spec.faults = faults;
        rack_.emplace(std::vector<zirnsim::testing::BoardSpec>{spec});
        return *rack_;
    }
    zirnsim::testing::ScopedRack &rack() { return *rack_; }
    static int descriptor() { return i_KORVEL_GetBoardFileDescriptor(kBoard); }

    // A flash cycle issued by the test itself, through the board-index
    // register write (the driver takes it like a raw write).
    static void cycle(uint32_t word) {
        ASSERT_EQ(i_KORVEL_Write(kBoard, ZIRN_BAR_LOCAL_BUS, ZIRN_WIDTH_DWORD, 0, word), 0);
    }
    static void program_command(uint32_t address, uint8_t data) {
        cycle(0xAA005555);
        cycle(0x55002AAA);
        cycle(0xA0005555);
        cycle(static_cast<uint32_t>(data) << 24 | address);
    }

  private:
    static void forget_descriptors() { std::fill(std::begin(_boards), std::end(_boards), 0); }

    std::optional<zirnsim::testing::ScopedRack> rack_;
};

} // namespace korvel_test

#endif // SETZIRN_TESTS_UNIT_KORVEL_TEST_SUPPORT_H
