// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// What an update measures as it goes, on the monotonic clock: how long each
// step took, how many extra attempts the flash needed and the longest single
// wait of each kind. Measuring adds no request and no sleep: the engines
// already read the clock around every wait.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "zirn.h"

// The kinds of wait an engine makes on its board.
enum class WaitKind : uint8_t { Erase, Program, Load, Reload };
inline constexpr size_t WAIT_KINDS = 4;

struct SlowestWait {
    int64_t us = 0;
    int64_t limitUs = 0; // the limit the wait ran under
    bool seen = false;
};

// How a wait ended, as its share of its allowance counts it: a wait that
// gave up ran out, whatever its clock showed (a KORVEL poll gives up after
// 10 steps of the whole-second clock, 9 to 10 s; its configuration poll at
// the next step, which may come at once).
enum class WaitEnding : uint8_t { InTime, RanOut };

// The wait of a kind that needed the largest share of the time the tool
// allows it: a wait that ran out before any that did not, then the largest
// share.
struct ClosestWait {
    int64_t us = 0;
    int64_t allowanceUs = 0;
    bool ranOut = false;
    bool seen = false;

    // What the wait took, as a share of its allowance (1: all of it).
    [[nodiscard]] double share() const;
};

struct SlotFigures {
    std::optional<int64_t> eraseUs; // PELLAN: the slot's EPCS erase
    std::optional<int64_t> programUs;
    std::optional<int64_t> verifyUs; // read-back and comparison
    std::optional<int64_t> loadUs;   // PELLAN: the slot's load
};

struct UpdateFigures {
    std::optional<int64_t> eraseUs;         // KORVEL, LUNDRA: from the first erase command
    std::optional<int64_t> leftoverEraseUs; // LUNDRA: an erase a killed run left behind
    // KORVEL's chip-erase variant: the chip erase alone, from its command to
    // the completion that either of the erase's polls saw (once the chip
    // erase outlasts the first poll, the part ignores the eight-sector
    // command and the second poll sees the chip erase end); when neither
    // saw it, until the second poll gave up.
    std::optional<int64_t> chipEraseUs;
    // The erase did not complete: a wait for it ran out of time (KORVEL:
    // the poll that decides it gave up), so the memory (PELLAN: the failed
    // slot's EPCS device) may be partly erased.
    bool eraseIncomplete = false;
    std::array<SlotFigures, ZIRN_MODULE_SLOTS> slots{};
    std::optional<int64_t> reloadUs;
    int64_t retries = 0; // extra attempts of byte programs and sectors
    std::array<SlowestWait, WAIT_KINDS> slowest{};
    std::array<ClosestWait, WAIT_KINDS> closest{};
    // The driver took the reload request: from then on the FPGAs load what
    // the memory holds, whatever the board answers.
    bool reloadTaken = false;
};

// The current update's figures, process-wide as the engines' buffers are.
extern UpdateFigures updateFigures;

// Starts the figures of an update afresh: nothing measured, no retries.
void reset_update_figures();

// Microseconds on the monotonic clock.
int64_t monotonic_us();

// One step's figure of a slot; nullptr for a slot number past the board's
// slots, whose steps are not recorded.
std::optional<int64_t> *slot_figure(unsigned slot, std::optional<int64_t> SlotFigures::*step);

// Measures a step on the monotonic clock into `figure` (nullptr: nowhere),
// from its making to the end of its scope, whichever way the step ends: a
// step that failed is recorded with what it took until then.
class StepClock {
  public:
    explicit StepClock(std::optional<int64_t> *figure) : figure_(figure), start_(monotonic_us()) {}
    ~StepClock() {
        if (figure_ != nullptr) {
            *figure_ = monotonic_us() - start_;
        }
    }
    StepClock(const StepClock &) = delete;
    StepClock &operator=(const StepClock &) = delete;
    StepClock(StepClock &&) = delete;
    StepClock &operator=(StepClock &&) = delete;

  private:
    std::optional<int64_t> *figure_;
    int64_t start_;
};

// The engines note each wait they end, with the limit it ran under and how
// it ended: as the slowest of its kind, and as its share of its limit.
void note_wait(WaitKind kind, int64_t elapsedUs, int64_t limitUs,
               WaitEnding ending = WaitEnding::InTime);
// A wait that is only the slowest of its kind: its share is counted apart
// (the polls of KORVEL's chip erase, whose allowance is both polls
// together), or it is not this update's own (LUNDRA's wait for an erase that
// a killed run left behind).
void note_slowest_wait(WaitKind kind, int64_t elapsedUs, int64_t limitUs);
// A wait's share of its allowance alone, for a wait that is not one poll.
void note_wait_share(WaitKind kind, int64_t elapsedUs, int64_t allowanceUs, WaitEnding ending);
void note_retries(int64_t extraAttempts);

// The longest single wait of the update, of any kind; none before one.
std::optional<SlowestWait> slowest_wait();
// The wait of the update, of any kind, that needed the largest share of its
// allowance (one that ran out before any other); none before one.
std::optional<ClosestWait> closest_wait();

// The longest that a healthy board's erase takes, from its parts' datasheets:
// the figure the wear warning sets beside a board's own history. PELLAN's is
// one EPCS device's.
int64_t erase_datasheet_max_us(uint32_t boardType);

// The engines' own figures behind it, each beside the time limits it comes
// from.
int64_t korvel_erase_healthy_max_us();
int64_t lundra_erase_healthy_max_us();
int64_t pellan_erase_healthy_max_us();

// The time the tool allows the erase that the wear rules judge: KORVEL's
// chip erase (its two polls together) or its sector-by-sector erase (every
// sector's poll), LUNDRA's chip erase, one PELLAN EPCS erase.
int64_t korvel_chip_erase_allowance_us();
int64_t korvel_sector_erase_allowance_us();
int64_t lundra_erase_limit_us();
int64_t pellan_erase_limit_us();
