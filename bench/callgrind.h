// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Instruction counts of one program run, from a callgrind profile, split
// between the tool and the simulator that is preloaded into it.
#ifndef SETZIRN_BENCH_CALLGRIND_H
#define SETZIRN_BENCH_CALLGRIND_H

#include <cstdint>
#include <filesystem>
#include <string>

namespace bench {

struct InstructionShares {
    uint64_t total = 0;
    // The tool: its main function with all it calls in the C and C++
    // libraries (printf, fread, ...), less its calls into the simulator.
    uint64_t tool = 0;
    // What the tool's calls into the simulator's library cost: every driver
    // request, clock reading and sleep, and the rack loaded at the first
    // open of a device node.
    uint64_t simulator = 0;
    // The rest: dynamic linking, library start-up and the exit.
    [[nodiscard]] uint64_t rest() const { return total - tool - simulator; }
};

// Reads a profile written with --compress-strings=no --compress-pos=no.
// `tool` and `simulator` are the paths of the two objects (as the profile
// names them: the paths they were loaded from). Throws std::runtime_error.
InstructionShares read_callgrind(const std::filesystem::path &profile, const std::string &tool,
                                 const std::string &simulator);

} // namespace bench

#endif // SETZIRN_BENCH_CALLGRIND_H
