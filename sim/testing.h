// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: in-process use of the simulator by unit tests. A test executable
// links libzirnsim.so, whose open/ioctl/close/time/clock_gettime/usleep/
// nanosleep take the place of the C library's, builds a rack with ScopedRack
// and calls the tool's engine functions directly.
#ifndef ZIRNSIM_TESTING_H
#define ZIRNSIM_TESTING_H

#include "board.h"
#include "rack.h"
#include "trace.h"

#include <array>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace zirnsim::testing {

// The description of one board (rack.h); zirnsim::testing::BoardSpec too.
using zirnsim::BoardSpec;

// Makes a rack folder in a fresh temporary directory with these boards and
// makes it the process's active rack (in place of ZIRNSIM_RACK's); resets the
// virtual clock to kClockEpoch and records the trace in memory. Unless
// ZIRN_STATE_DIR is set, it names the rack's state/ there, so that the
// tool's records of the boards stay in the rack. The destructor deactivates
// the rack, takes back the ZIRN_STATE_DIR it set, stops the trace and
// removes the folder.
// One at a time: a second one while the first lives throws std::logic_error.
// A descriptor opened under one rack keeps its board index: it reaches the
// board of that index in whichever rack is active when it is used.
class ScopedRack {
  public:
    explicit ScopedRack(const std::vector<BoardSpec> &boards);
    ~ScopedRack();
    ScopedRack(const ScopedRack &) = delete;
    ScopedRack &operator=(const ScopedRack &) = delete;

    [[nodiscard]] const std::filesystem::path &dir() const;
    std::span<uint8_t> memory(uint8_t index);           // the board's configuration memory
    std::array<uint32_t, 4> &module_ids(uint8_t index); // what the board reports now
    // The rack itself: models, contexts, per-board driver state.
    Rack &rack();
    [[nodiscard]] const std::vector<TraceRecord> &trace() const;
    void clear_trace();

  private:
    std::filesystem::path dir_;
};

// Makes the register reads of every board follow these bytes as a chaos
// script (ChaosSource in driver.h: 8 bytes a record, each replacing, xoring,
// or-ing or failing a run of reads after a gap of reads that the board
// answers itself), from the next read on; the bytes are copied. Once they
// are used up the boards answer for themselves again. An empty span ends
// the feed, and so does the end of the ScopedRack. A fuzzer drives the
// engines against a board that answers what its input says this way.
void feed_chaos(std::span<const uint8_t> bytes);

} // namespace zirnsim::testing

#endif // ZIRNSIM_TESTING_H
