// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Running a program and measuring it: wall and CPU time, peak memory, and
// (under ptrace) the system calls it makes and its memory map at exit.
#ifndef SETZIRN_BENCH_PROCESS_H
#define SETZIRN_BENCH_PROCESS_H

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace bench {

struct Command {
    std::vector<std::string> argv;         // argv[0] is the program's path
    std::vector<std::string> environment;  // NAME=VALUE: the whole environment
    std::filesystem::path standard_output; // empty: /dev/null
    std::filesystem::path standard_error;  // empty: /dev/null
};

struct Timing {
    int exit_code = -1; // -1 when the program did not exit by itself
    double wall_seconds = 0;
    double cpu_seconds = 0; // user and system
};

// Runs the command to its end. Throws std::runtime_error when it cannot be
// started. (No peak memory here: posix_spawn's child may count the parent's
// pages until it executes the program; inspect() measures memory.)
Timing run(const Command &command);

// One mapping of the program's memory at its exit, as /proc/PID/smaps shows
// it: the path of a mapped file, "[heap]", "[stack]", or "" (anonymous).
struct Mapping {
    uint64_t start = 0;
    uint64_t end = 0;
    std::string name;
    uint64_t rss_kib = 0;
};

struct Inspection {
    int exit_code = -1;
    uint64_t peak_rss_kib = 0;           // VmHWM at exit
    std::vector<Mapping> mappings;       // at exit, in address order
    std::map<uint64_t, uint64_t> calls;  // system calls by number
    uint64_t standard_output_writes = 0; // write() on descriptor 1
};

// Runs the command under ptrace: counts every system call it enters and
// stops it at its exit to read its memory map.
Inspection inspect(const Command &command);

// The name of a system call number ("read"), or "syscall N".
std::string system_call_name(uint64_t number);

} // namespace bench

#endif // SETZIRN_BENCH_PROCESS_H
