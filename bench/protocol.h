// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// What the boards' protocols make an update cost at the least: the driver
// requests of each kind that the register sequences of a full four-slot
// update need, and the writes of standard output that the specified
// progress lines make; and where in a trace each phase of an update begins.
#ifndef SETZIRN_BENCH_PROTOCOL_H
#define SETZIRN_BENCH_PROTOCOL_H

#include "board_variants.h"
#include "trace.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

using Engine = variants::Engine;

// The board as the update sees it.
struct Board {
    Engine engine = Engine::Korvel;
    uint32_t type = 0;
    bool korvel_sector_erase = false; // identification byte 0x40
    bool lundra_layout_b = false;     // master version 20 and above
    std::array<uint64_t, 4> image_bytes{};
};

using RequestCounts = std::array<uint64_t, zirnsim::kRequestKinds>;

uint64_t total(const RequestCounts &counts);

// One line of the derivation: what a part of the update costs.
struct CostLine {
    std::string what;
    uint64_t times = 0;   // how often it happens in the update
    RequestCounts each{}; // requests each time
};

// The derivation of the minimum, line by line; the minimum is their sum.
std::vector<CostLine> minimum_requests(const Board &board);
RequestCounts sum(const std::vector<CostLine> &lines);

// Writes of standard output that the update run and the engines ask for:
// the flushes after "Erasing flash... " and "Reloading modules... ", the
// LUNDRA progress line after every word of both passes, and the flush at
// exit.
uint64_t specified_output_flushes(const Board &board);

// read() calls on the image files that the engines make by design: the
// LUNDRA engine reads its image 4 bytes per call, in both passes, and each
// pass ends with a read that finds the end of the file. (The KORVEL and
// PELLAN engines read in blocks: a few calls per image.)
uint64_t specified_image_reads(const Board &board);

enum class Phase : uint8_t { Report, Erase, Program, Verify, Reload };
inline constexpr size_t kPhases = 5;
const char *phase_name(Phase phase);

// The phase that a request begins, or `current` when it begins none. The
// requests that begin a phase are those of the register sequences that
// only that phase issues (a program set-up cycle, a read command, ...).
Phase phase_after(const Board &board, Phase current, const zirnsim::TraceRecord &record);

} // namespace bench

#endif // SETZIRN_BENCH_PROTOCOL_H
