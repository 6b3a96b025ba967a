// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// What the fuzz targets share: the boards they build (parts made fast where
// the board allows it, so that an input runs in milliseconds), image files
// in the rack's temporary folder, and a check that ends the process (a
// crash to libFuzzer) when a promise of the tool is broken.
#ifndef SETZIRN_FUZZ_SUPPORT_H
#define SETZIRN_FUZZ_SUPPORT_H

#include "board.h"
#include "testing.h"

#include <array>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace fuzz {

using Map = std::map<std::string, std::string>;

// A broken promise: libFuzzer takes the abort for a crash and keeps the
// input that made it.
inline void require(bool holds, const char *what) {
    if (!holds) {
        std::fprintf(stderr, "fuzz: broken: %s\n", what);
        std::abort();
    }
}

// The work of one input on the process's CPU clock, which the simulator
// leaves real. libFuzzer's own per-input time-out reads the wall clock that
// the simulator makes virtual, so it stays off; an input that takes this
// long is a hang in the making.
class CpuBudget {
  public:
    static constexpr double kSeconds = 30;
    CpuBudget() : start_(cpu_seconds()) {}
    CpuBudget(const CpuBudget &) = delete;
    CpuBudget &operator=(const CpuBudget &) = delete;
    ~CpuBudget() {
        require(cpu_seconds() - start_ < kSeconds, "an input done in 30 s of CPU time");
    }

  private:
    static double cpu_seconds() {
        timespec now{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
    }
    double start_;
};

// Erase and program times short enough for thousands of runs; the engines'
// waits and their limits stay as they are.
inline const Map &fast_korvel() {
    static const Map options = {
        {"program_ns", "1000"}, {"sector_erase_ns", "1000"}, {"chip_erase_ns", "100000"}};
    return options;
}

inline zirnsim::BoardSpec board_spec(uint8_t index, uint32_t type, Map options = {}) {
    zirnsim::BoardSpec spec;
    spec.index = index;
    spec.type = type;
    spec.modules = {0x53433130, 0x544C3132, 0x53493131, 0x50573130}; // SC10 TL12 SI11 PW10
    spec.options = std::move(options);
    return spec;
}

// Writes an image file of `size` bytes carrying `moduleId` into `dir`.
inline std::string write_image(const std::filesystem::path &dir, const std::string &name,
                               size_t size, uint32_t moduleId) {
    std::vector<uint8_t> bytes(size);
    zirnsim::fill_image(bytes, moduleId);
    const std::filesystem::path path = dir / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return path.string();
}

// Module ids of the images an update writes: DI10 TL13 SI12 PW11.
inline constexpr std::array<uint32_t, 4> kNewModules = {0x44493130, 0x544C3133, 0x53493132,
                                                        0x50573131};

} // namespace fuzz

#endif // SETZIRN_FUZZ_SUPPORT_H
