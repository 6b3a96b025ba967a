// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The report's targets, and the figures it derives from the measurements:
// the machine, the models' timings, memory shares, floors and ratios.
#ifndef SETZIRN_BENCH_REPORT_FIGURES_H
#define SETZIRN_BENCH_REPORT_FIGURES_H

#include "figures.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

using zirnsim::Nanos;
using zirnsim::Request;

// --- The targets ----------------------------------------------------------------

inline constexpr uint64_t kKorvelBufferBytes = 800000; // each of the engine's two buffers
inline constexpr uint64_t kMemoryAllowanceKib = 2048;  // beyond the buffers
inline constexpr double kFloorTarget = 1.10;
inline constexpr double kRequestRateTarget = 20e6;
inline constexpr double kUpdateSecondsTarget = 0.2;
// A converged run of the Ansible role costs at most this many times the
// board module's own run over the same boards.
inline constexpr double kRoleCostTarget = 1.5;
inline constexpr size_t kSlowestTests = 10;
// More read() calls than this in an update are worth a note: the image files
// are read in blocks, a few hundred calls at most.
inline constexpr uint64_t kManyReads = 1000;

std::string machine_description();

inline const std::array<Request, 6> kKinds = {Request::GetBoardType, Request::GetModulesId,
                                              Request::Read,         Request::Write,
                                              Request::RawRead,      Request::RawWrite};

struct ModelTiming {
    const char *name;
    Nanos value;
    const char *meaning;
};

std::vector<ModelTiming> model_timings(Engine engine);

// The tool's resident memory: its own mappings (the program, its
// zero-initialised data with the two buffers, the stack) and the heap; the
// simulator's library and the boards' memory files are left out, and so
// are the C and C++ runtime libraries, shown apart.
struct MemoryShares {
    uint64_t tool_kib = 0;
    uint64_t heap_kib = 0;
    uint64_t runtime_kib = 0;
    uint64_t simulator_kib = 0;
    uint64_t other_kib = 0;
};

MemoryShares memory_shares(const bench::Inspection &i, const Options &o,
                           const std::filesystem::path &rack);

// Requests and specified flushes, each at the cost of one system call; with
// `reads`, the image reads that the engine makes by design as well.
uint64_t floor_calls(const BoardCase &c, const BoardFigures &f, bool reads = false);

// The update's time over its floor, median of the runs; each run is set
// against the system call measured right before it.
double floor_ratio(const BoardCase &c, const BoardFigures &f, bool cpu, bool reads = false);

// The median of one figure over a series of runs.
template <typename Run, typename Figure>
double median_of(const std::vector<Run> &runs, Figure figure) {
    std::vector<double> values;
    values.reserve(runs.size());
    for (const Run &run : runs) {
        values.push_back(figure(run));
    }
    return median(std::move(values));
}

double median_wall(const std::vector<Timing> &runs);

double median_cpu(const std::vector<Timing> &runs);

double median_call(const std::vector<SyscallFloor> &floor);

double median_floor_run(const std::vector<SyscallFloor> &floor);

// The tool's own part of the floor run, over the floor. What the floor run
// takes beyond the floor is the tool's extra system calls (its image reads)
// and the computation of the tool and the simulator together, which the
// system calls around it slow down alike; the tool's part of that is its
// part of the instructions (callgrind). On a real board the simulator's
// part is the kernel driver's, inside the request's own cost. With `reads`,
// the engine's image reads count in the floor instead.
std::optional<double> tool_ratio(const BoardCase &c, const BoardFigures &f, bool reads = false);

// System calls of one kind that the update made beyond the display run's.
uint64_t extra_calls(const BoardFigures &f, uint64_t number);

uint64_t tool_memory_kib(const MemoryShares &m);

// What an update loads beyond the list and the display: libsystemd and the
// libraries it brings, for the shutdown inhibitor.
uint64_t libsystemd_kib(const Results &r);

// The update's peak on a real board, from above: what the tool alone keeps
// resident from its start (the program, the C and C++ runtime, the stack),
// the libraries that only an update loads, and all the pages of its own
// that the update adds under the simulator.
uint64_t tool_alone_estimate_kib(const Results &r, const MemoryShares &m);

uint64_t memory_limit_kib();

bool floors_measured(const Results &r);

// Resident memory above a floor, none below it.
uint64_t above(uint64_t kib, uint64_t floor);

// The tool's own memory: what a run keeps above the floor of the libraries
// that its mode loads, which no run of the tool can go below. Without the
// floors measured, the whole peak.
uint64_t update_above_floor_kib(const Results &r, uint64_t estimate);

} // namespace bench

#endif // SETZIRN_BENCH_REPORT_FIGURES_H
