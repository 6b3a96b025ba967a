// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the contract between the simulated driver/rack and the board models.
//
// Data flows down: preload (interposed libc calls) -> driver (request decoding,
// generic faults, trace) -> rack (boards of a rack folder) -> board models.
// A model is plain C++: unit tests construct one over a memory span and drive
// read()/write() directly, without preloading anything.
#ifndef ZIRNSIM_BOARD_H
#define ZIRNSIM_BOARD_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "families.h"
#include "settings.h"

namespace zirnsim {

using Nanos = uint64_t;

// ---------------------------------------------------------------------------
// Virtual clock (sim/clock.cpp). Process-wide; starts at kClockEpoch. Every
// driver request advances it by its cost, every sleep by its length. Models
// never sleep: they remember when an operation ends and compare with now().
// It is the monotonic clock; the wall clock reads the same unless a step
// (the driver's wall_step fault) set it apart, as an operator setting the
// time or NTP stepping it does on a real machine.
// ---------------------------------------------------------------------------
Nanos clock_now();
void clock_advance(Nanos delta);
// Starts the clock at `start`, the wall clock with it.
void clock_reset(Nanos start);
// The wall clock: the virtual clock and every step of it so far (never
// below 0).
Nanos clock_wall_now();
// Steps the wall clock alone by `delta` nanoseconds, forward or back.
void clock_step_wall(int64_t delta);
// Real time (`zirnsim run --realtime`): now() reads the monotonic clock of
// the machine, and advance() adds nothing, since the request or sleep that
// asks for it takes its real time.
void clock_set_realtime(bool on);
bool clock_is_realtime();
// 2026-01-01T00:00:00.5Z: half a second into a whole second, so that tools
// measuring in whole seconds see a limit of N steps after N - 0.5 s.
inline constexpr Nanos kClockEpoch = 1767225600ULL * 1000000000ULL + 500000000ULL;

// What a model works on. The memory and the module ids live in the rack
// folder (mmap'd MAP_SHARED), so they outlive the process and a killed run
// leaves exactly what it wrote.
struct BoardContext {
    uint8_t index = 0;
    uint32_t type = 0;
    std::span<uint8_t> memory; // configuration memory, memory_size_for(type) bytes
    std::array<uint32_t, 4> *module_ids = nullptr; // what each slot's FPGA runs now
    double *wear_added = nullptr; // what erases added to the wear (parts::Wear); nullptr: none kept
    const Settings *settings = nullptr; // nullptr: none (sim/settings.h)
};

inline const Settings &settings_of(const BoardContext &ctx) {
    return ctx.settings != nullptr ? *ctx.settings : no_settings();
}

class BoardModel {
  public:
    virtual ~BoardModel() = default;
    BoardModel() = default;
    BoardModel(const BoardModel &) = delete;
    BoardModel &operator=(const BoardModel &) = delete;

    // One register access. False means the board (or bus) failed it; the
    // driver then answers the request with -1.
    virtual bool read(uint32_t bar, uint32_t width, uint32_t offset, uint32_t &value) = 0;
    virtual bool write(uint32_t bar, uint32_t width, uint32_t offset, uint32_t value) = 0;
};

// Model factories, one per ModelKind (sim/korvel.cpp, sim/lundra.cpp,
// sim/pellan.cpp, sim/plain.cpp); make_board builds the one that the
// board's family names.
std::unique_ptr<BoardModel> make_korvel(const BoardContext &ctx);
std::unique_ptr<BoardModel> make_lundra(const BoardContext &ctx);
std::unique_ptr<BoardModel> make_pellan(const BoardContext &ctx);
std::unique_ptr<BoardModel> make_plain_board(const BoardContext &ctx);
std::unique_ptr<BoardModel> make_board(const BoardContext &ctx);

// ---------------------------------------------------------------------------
// Sample module images (sim/image.cpp). An image begins with the 8-byte magic
// "ZIRNMOD1" and the module id (big-endian, so the four identifier characters
// read in order, "TL12"); the rest is deterministic pseudo-random data seeded
// from the id, so that a wrong byte anywhere shows in verification. A slot
// whose memory does not begin with the magic loads as module id 0.
// ---------------------------------------------------------------------------
inline constexpr std::string_view kImageMagic = "ZIRNMOD1";
inline constexpr size_t kImageHeaderSize = 12;
uint32_t module_id_from_text(std::string_view four_chars); // "TL12" -> 0x544C3132
std::string module_id_text(uint32_t id);                   // 0x544C3132 -> "TL12"
void fill_image(std::span<uint8_t> out, uint32_t module_id);
uint32_t recognise_image(std::span<const uint8_t> slot_memory); // module id, or 0

} // namespace zirnsim

#endif // ZIRNSIM_BOARD_H
