// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The figures the report derives from the measurements.
#include "report_figures.h"

#include "board.h"
#include "parts.h"
#include "trace.h"

#include <fstream>
#include <sys/utsname.h>
#include <unistd.h>

namespace bench {

namespace fs = std::filesystem;

std::string machine_description() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    std::string model = "unknown CPU";
    while (std::getline(cpuinfo, line)) {
        if (line.starts_with("model name")) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    utsname u{};
    ::uname(&u);
    return model + ", " + std::to_string(::sysconf(_SC_NPROCESSORS_ONLN)) + " cores, Linux " +
           u.release + ", load average " +
           [] {
               std::ifstream load("/proc/loadavg");
               std::string first;
               load >> first;
               return first;
           }() +
           " at the start";
}

std::vector<ModelTiming> model_timings(Engine engine) {
    namespace p = zirnsim::parts;
    std::vector<ModelTiming> t = {
        {"kRequestCost", p::kRequestCost, "every driver request"},
    };
    switch (engine) {
    case Engine::Korvel:
        t.insert(
            t.end(),
            {{"kKorvelLargeProgramTime", p::kKorvelLargeProgramTime,
              "byte program, flash_id other than 0x40"},
             {"kKorvelLargeSectorEraseTime", p::kKorvelLargeSectorEraseTime,
              "sector erase, per sector, flash_id other than 0x40"},
             {"kKorvelLargeChipEraseTime", p::kKorvelLargeChipEraseTime,
              "chip erase, flash_id other than 0x40"},
             {"kKorvelSmallProgramTime", p::kKorvelSmallProgramTime, "byte program, flash_id 0x40"},
             {"kKorvelSmallSectorEraseTime", p::kKorvelSmallSectorEraseTime,
              "sector erase, per sector, flash_id 0x40"},
             {"kKorvelSectorEraseWindow", p::kKorvelSectorEraseWindow,
              "sector-erase window before an erase begins"},
             {"FPGA load", 8ULL * 1000000000ULL / p::kKorvelConfigClockHz,
              "per image byte (passive serial at kKorvelConfigClockHz)"},
             {"tool's reload sleeps", 300000000, "100 ms after the command, 200 ms after"}});
        break;
    case Engine::Lundra:
        t.insert(t.end(),
                 {{"kLundraChipErase", p::kLundraChipErase, "chip erase"},
                  {"kLundraWordProgram", p::kLundraWordProgram, "32-bit word program"},
                  {"kLundraWordRead", p::kLundraWordRead, "32-bit word fetch"},
                  {"kLundraModuleReload", p::kLundraModuleReload, "reload of the four modules"}});
        break;
    case Engine::Pellan:
        t.insert(t.end(), {{"kEpcsSectorErase", p::kEpcsSectorErase,
                            "EPCS sector erase (0x81 erases the three sectors an image needs)"},
                           {"kEpcsPageProgram", p::kEpcsPageProgram, "EPCS page (256 bytes)"},
                           {"kPellanModuleLoad", p::kPellanModuleLoad, "load of one module"},
                           {"tool's load polls", 100000, "sleep between polls (100 us)"}});
        break;
    }
    t.push_back({"kIdlePollStep", p::kIdlePollStep,
                 "repeats of one read at kRequestCost before an idle poll costs more (a count)"});
    return t;
}

MemoryShares memory_shares(const bench::Inspection &i, const Options &o, const fs::path &rack) {
    MemoryShares m;
    enum class Owner { Tool, Heap, Runtime, Simulator, Other };
    Owner previous = Owner::Other;
    uint64_t previous_end = 0;
    for (const bench::Mapping &map : i.mappings) {
        Owner owner = Owner::Other;
        if (map.name == o.setzirn.string() || map.name == "[stack]") {
            owner = Owner::Tool;
        } else if (map.name == "[heap]") {
            owner = Owner::Heap;
        } else if (map.name == o.preload.string() || map.name.starts_with(rack.string())) {
            owner = Owner::Simulator;
        } else if (map.name.starts_with("/usr/lib") || map.name.starts_with("/lib") ||
                   map.name == "[vdso]" || map.name == "[vvar]") {
            owner = Owner::Runtime;
        } else if (map.name.empty() && map.start == previous_end) {
            owner = previous; // zero-initialised data right after its object's mappings
        }
        switch (owner) {
        case Owner::Tool:
            m.tool_kib += map.rss_kib;
            break;
        case Owner::Heap:
            m.heap_kib += map.rss_kib;
            break;
        case Owner::Runtime:
            m.runtime_kib += map.rss_kib;
            break;
        case Owner::Simulator:
            m.simulator_kib += map.rss_kib;
            break;
        case Owner::Other:
            m.other_kib += map.rss_kib;
            break;
        }
        previous = owner;
        previous_end = map.end;
    }
    return m;
}

// Requests and specified flushes, each at the cost of one system call; with
// `reads`, the image reads that the engine makes by design as well.
uint64_t floor_calls(const BoardCase &c, const BoardFigures &f, bool reads) {
    return bench::total(f.healthy.counts) + bench::specified_output_flushes(c.board) +
           (reads ? bench::specified_image_reads(c.board) : 0);
}

// The update's time over its floor, median of the runs; each run is set
// against the system call measured right before it.
double floor_ratio(const BoardCase &c, const BoardFigures &f, bool cpu, bool reads) {
    const auto calls = static_cast<double>(floor_calls(c, f, reads));
    std::vector<double> ratios;
    for (const SyscallFloor &s : f.floor) {
        const double per_call = cpu ? s.call_cpu_seconds : s.call_seconds;
        const double run = cpu ? s.run_cpu_seconds : s.run_seconds;
        ratios.push_back(run / (calls * per_call));
    }
    return median(ratios);
}

double median_wall(const std::vector<Timing> &runs) {
    return median_of(runs, [](const Timing &t) { return t.wall_seconds; });
}

double median_cpu(const std::vector<Timing> &runs) {
    return median_of(runs, [](const Timing &t) { return t.cpu_seconds; });
}

double median_call(const std::vector<SyscallFloor> &floor) {
    return median_of(floor, [](const SyscallFloor &s) { return s.call_seconds; });
}

double median_floor_run(const std::vector<SyscallFloor> &floor) {
    return median_of(floor, [](const SyscallFloor &s) { return s.run_seconds; });
}

// The tool's own part of the floor run, over the floor. What the floor run
// takes beyond the floor is the tool's extra system calls (its image reads)
// and the computation of the tool and the simulator together, which the
// system calls around it slow down alike; the tool's part of that is its
// part of the instructions (callgrind). On a real board the simulator's
// part is the kernel driver's, inside the request's own cost. With `reads`,
// the engine's image reads count in the floor instead.
std::optional<double> tool_ratio(const BoardCase &c, const BoardFigures &f, bool reads) {
    if (!f.instructions) {
        return std::nullopt;
    }
    const double call = median_call(f.floor);
    const double floor = static_cast<double>(floor_calls(c, f)) * call;
    const double tool_reads = static_cast<double>(extra_calls(f, SYS_read)) * call;
    const double computation = std::max(0.0, median_floor_run(f.floor) - floor - tool_reads);
    const auto &i = *f.instructions;
    const double share = static_cast<double>(i.tool) / static_cast<double>(i.total);
    const double specified =
        reads ? static_cast<double>(bench::specified_image_reads(c.board)) * call : 0.0;
    const double tool = std::max(0.0, tool_reads - specified) + computation * share;
    return 1.0 + tool / (floor + specified);
}

// System calls of one kind that the update made beyond the display run's.
uint64_t extra_calls(const BoardFigures &f, uint64_t number) {
    const auto count = [number](const std::map<uint64_t, uint64_t> &calls) {
        const auto it = calls.find(number);
        return it == calls.end() ? uint64_t{0} : it->second;
    };
    const uint64_t update = count(f.update_process.calls);
    const uint64_t display = count(f.display_process.calls);
    return update > display ? update - display : 0;
}

uint64_t tool_memory_kib(const MemoryShares &m) {
    return m.tool_kib + m.heap_kib;
}

// What an update loads beyond the list and the display: libsystemd and the
// libraries it brings, for the shutdown inhibitor.
uint64_t libsystemd_kib(const Results &r) {
    return r.update_library_floor_kib > r.library_floor_kib
               ? r.update_library_floor_kib - r.library_floor_kib
               : 0;
}

// The update's peak on a real board, from above: what the tool alone keeps
// resident from its start (the program, the C and C++ runtime, the stack),
// the libraries that only an update loads, and all the pages of its own
// that the update adds under the simulator.
uint64_t tool_alone_estimate_kib(const Results &r, const MemoryShares &m) {
    return r.tool_alone_kib + libsystemd_kib(r) + tool_memory_kib(m);
}

uint64_t memory_limit_kib() {
    return 2 * kKorvelBufferBytes / 1024 + kMemoryAllowanceKib;
}

bool floors_measured(const Results &r) {
    return r.library_floor_kib > 0 && r.update_library_floor_kib > 0;
}

// Resident memory above a floor, none below it.
uint64_t above(uint64_t kib, uint64_t floor) {
    return kib > floor ? kib - floor : 0;
}

// The tool's own memory: what a run keeps above the floor of the libraries
// that its mode loads, which no run of the tool can go below. Without the
// floors measured, the whole peak.
uint64_t update_above_floor_kib(const Results &r, uint64_t estimate) {
    return floors_measured(r) ? above(estimate, r.update_library_floor_kib) : estimate;
}

} // namespace bench
