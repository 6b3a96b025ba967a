// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// What one `make bench` run measures, handed from the runs (bench/runs.cpp)
// to the report writer (bench/report.cpp).
#ifndef SETZIRN_BENCH_FIGURES_H
#define SETZIRN_BENCH_FIGURES_H

#include "callgrind.h"
#include "process.h"
#include "protocol.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

inline constexpr uint8_t kBoardIndex = 0;
inline constexpr int kDefaultRuns = 5;
// Repetitions of each Google Benchmark case of the request path.
inline constexpr int kRequestRepetitions = 5;
// ctest ends every test that runs longer than this; the suite's figure is
// how many it ended.
inline constexpr int kTestSecondsLimit = 10;
// The Ansible collection's integration tests play whole plants with the real
// ansible-playbook, some minutes each: the time of a playbook run, not of a
// test of the tool, and timed apart. The suite's figure is the rest.
inline constexpr std::string_view kSuiteExcluded = "^ansible\\.(plant\\.|integration$)";

struct Options {
    std::filesystem::path setzirn;
    std::filesystem::path preload;
    std::filesystem::path library_floor; // zirn_library_floor; empty: not measured
    std::filesystem::path request_bench;
    std::filesystem::path suite_build;
    std::filesystem::path ansible_cost; // tests/ansible/plant_cost.py --output; empty: not measured
    std::filesystem::path work;
    std::filesystem::path output = "reports/performance.md";
    std::string only; // boards whose name holds this text; empty: all
    int runs = kDefaultRuns;
    int jobs = 2;
};

struct BoardCase {
    const char *title;
    const char *slug;
    Board board;
    std::map<std::string, std::string> options;
};

struct TraceSummary {
    RequestCounts counts{};
    std::array<zirnsim::Nanos, kPhases> phase_time{};
    zirnsim::Nanos total_time = 0;
};

struct SyscallFloor {
    double call_seconds = 0;     // one system call alone, real time
    double call_cpu_seconds = 0; // the same in CPU time
    double run_seconds = 0;      // the update in floor mode, real time
    double run_cpu_seconds = 0;
};

struct BoardFigures {
    TraceSummary healthy;
    // A full verification (--verify) of the board the update has just
    // written: traced once, and timed after each plain update.
    TraceSummary verification;
    std::vector<Timing> verification_plain;
    // A read (--read) of the same board into files: traced once with the
    // lengths from the history the update left, and on a PELLAN board once
    // more without it, each device read to its erased end; with the reads
    // of the EPCS data register that took (one per byte read, and one per
    // slot for the device's capacity).
    TraceSummary readout;
    std::optional<TraceSummary> readout_erased_end;
    uint64_t erased_end_data_reads = 0;
    TraceSummary instant;
    std::vector<CostLine> minimum;
    std::vector<Timing> plain;
    std::vector<SyscallFloor> floor;
    Inspection update_process;
    Inspection display_process;
    std::optional<InstructionShares> instructions;
    uint64_t output_bytes = 0;
    bool outputs_agree = true; // every mode printed the same
};

struct RequestRate {
    std::string name;
    double median = 0; // requests per second
    double best = 0;
};

struct TestTime {
    std::string name;
    double seconds = 0;
    bool passed = true;
    bool skipped = false;
    bool timed_out = false; // ended by ctest's time-out
};

struct SuiteFigures {
    double wall_seconds = 0;
    std::vector<TestTime> tests; // slowest first
    int exit_code = 0;
};

// A converged second run of the Ansible collection's plant, side by side:
// the board module alone over each host's boards, and the role (medians of
// whole ansible-playbook runs, real time).
struct AnsibleCost {
    int hosts = 0;
    int boards = 0; // per host
    int forks = 0;
    int runs = 0;
    double module_seconds = 0;
    double role_seconds = 0;
    double module_cpu_seconds = 0;
    double role_cpu_seconds = 0;
};

struct Results {
    std::vector<std::pair<const BoardCase *, BoardFigures>> boards;
    uint64_t tool_alone_kib = 0; // peak of `setzirn -b 0 -d` without the simulator
    // Peaks of zirn_library_floor: the libraries of the list, the display
    // and a verification (the C and C++ runtimes, libmd), and those of an
    // update, which loads libsystemd as well. Zero when not measured.
    uint64_t library_floor_kib = 0;
    uint64_t update_library_floor_kib = 0;
    std::vector<RequestRate> rates;
    std::optional<SuiteFigures> suite;
    std::optional<AnsibleCost> ansible;
    std::filesystem::path work;
};

double median(std::vector<double> values);

// The Markdown report: the template bench/performance.md.in with its
// placeholders filled in from the results.
std::string report_text(const Results &results, const Options &options);

} // namespace bench

#endif // SETZIRN_BENCH_FIGURES_H
