// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Throughput of the simulator's request path: one ioctl on a board's device
// node, through the preload layer, the driver and a board model, as the tool
// makes it. Linking libzirnsim.so puts its open/ioctl in front of the C
// library's, so the loop below is exactly what an update's request costs the
// simulator, without the tool's own work around it.
//
// Each board model is driven with the register read and the register write
// of its update's hot loop (the status poll and the data write), untraced and
// traced into a file (the `zirnsim run --trace` path; the file is /dev/null,
// so that the figure is the trace's formatting and buffering, not the disk).
#include "board.h"
#include "driver.h"
#include "testing.h"
#include "trace.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

namespace {

using zirnsim::testing::BoardSpec;
using zirnsim::testing::ScopedRack;

constexpr uint8_t kBoardIndex = 0;
constexpr const char *kDeviceNode = "/dev/korvel_0";
constexpr const char *kTraceSink = "/dev/null";

struct Access {
    unsigned long request;
    uint32_t bar;
    uint32_t width;
    uint32_t offset;
    uint32_t value;
};

struct ModelCase {
    const char *name;
    uint32_t type;
    std::map<std::string, std::string> options;
    Access read;  // the status poll of the update's inner loop
    Access write; // the write the inner loop makes most
    // Register writes that put the board where the hot loop runs (a mode
    // entered, a device selected); made once before the timing.
    std::vector<Access> setup;
};

// KORVEL: data polling reads the flash data byte; programming writes flash
// cycles (here the first unlock cycle, which the part takes in any state).
// LUNDRA (layout B): the flash control register's ready bit, the flash
// address register. PELLAN: the EPCS busy bit, the EPCS data register in
// write mode of device 1.
const std::array<ModelCase, 3> &model_cases() {
    static const std::array<ModelCase, 3> cases = {{
        {"korvel-10k20",
         1,
         {},
         {zirnsim::kDriverRawRead, 1, 1, 0x3, 0},
         {zirnsim::kDriverRawWrite, 1, 4, 0x0, 0xAA005555},
         {}},
        {"lundra",
         3,
         {{"master", "0x3231"}},
         {zirnsim::kDriverRead, 0, 4, 0x420, 0},
         {zirnsim::kDriverWrite, 0, 4, 0x424, 0x1000},
         {}},
        {"pellan",
         4,
         {},
         {zirnsim::kDriverRead, 0, 4, 0x440, 0},
         {zirnsim::kDriverWrite, 0, 4, 0x444, 0x5A},
         {{zirnsim::kDriverWrite, 0, 4, 0x448, 0x03}, {zirnsim::kDriverWrite, 0, 4, 0x440, 0x05}}},
    }};
    return cases;
}

// Requests per timed iteration. The wall clock of this process is the
// simulator's virtual one (the preload serves clock_gettime), so the timing is
// taken by hand from the thread's CPU clock, which passes through to the
// kernel; a batch makes the clock's own cost vanish beside it.
constexpr int kBatch = 10000;

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

enum class Direction { Read, Write };
enum class Tracing { Off, File };

int issue(int fd, const Access &a) {
    // A read hands over three words and gets the value back in the first;
    // a write hands over four. One record serves both.
    std::array<uint32_t, 4> record = {a.bar, a.width, a.offset, a.value};
    return ioctl(fd, a.request, record.data());
}

void request_path(benchmark::State &state, const ModelCase &model, Direction direction,
                  Tracing tracing) {
    BoardSpec board;
    board.index = kBoardIndex;
    board.type = model.type;
    board.options = model.options;
    ScopedRack rack({board});
    const int fd = open(kDeviceNode, O_RDWR);
    if (fd < 0) {
        state.SkipWithError("cannot open the simulated device node");
        return;
    }
    for (const Access &a : model.setup) {
        issue(fd, a);
    }
    if (tracing == Tracing::File) {
        zirnsim::trace_to_file(kTraceSink);
    } else {
        zirnsim::trace_off();
    }
    const Access &access = direction == Direction::Read ? model.read : model.write;
    std::array<uint32_t, 4> record{};
    for (auto _ : state) {
        const double start = thread_cpu_seconds();
        for (int i = 0; i < kBatch; ++i) {
            record = {access.bar, access.width, access.offset, access.value};
            benchmark::DoNotOptimize(ioctl(fd, access.request, record.data()));
            benchmark::ClobberMemory();
        }
        state.SetIterationTime(thread_cpu_seconds() - start);
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
    zirnsim::trace_off();
    close(fd);
}

} // namespace

int main(int argc, char **argv) {
    for (const ModelCase &model : model_cases()) {
        for (const auto direction : {Direction::Read, Direction::Write}) {
            for (const auto tracing : {Tracing::Off, Tracing::File}) {
                const std::string name = std::string("request/") + model.name + "/" +
                                         (direction == Direction::Read ? "read" : "write") + "/" +
                                         (tracing == Tracing::Off ? "untraced" : "traced");
                benchmark::RegisterBenchmark(name.c_str(), request_path, model, direction, tracing)
                    ->UseManualTime();
            }
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
