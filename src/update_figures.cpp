// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The figures of the current update.
#include "update_figures.h"

#include <ctime>

// Keeps one process-wide set of update measurements and the functions that fill and read it. Times
// come from monotonic_us in microseconds, and slot_figure hands out a pointer into one slot's
// field for a StepClock to fill. Each ended wait goes through note_wait into two per-kind tables:
// the longest elapsed time, and the wait that used the largest share of its allowance.
// slowest_wait and closest_wait then pick one winner across all kinds, and reset_update_figures
// clears everything before the next update.
UpdateFigures updateFigures;

namespace {

constexpr int64_t MICROS_PER_SECOND = 1000000;
constexpr int64_t NANOS_PER_MICRO = 1000;

} // namespace

void reset_update_figures() {
    updateFigures = UpdateFigures{};
}

int64_t monotonic_us() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // For example, 3 s and 2,500,000 ns give 3,000,000 + 2,500 = 3,002,500 µs; leftover
    // nanoseconds below a microsecond are dropped.
    return static_cast<int64_t>(now.tv_sec) * MICROS_PER_SECOND +
           static_cast<int64_t>(now.tv_nsec) / NANOS_PER_MICRO;
}

std::optional<int64_t> *slot_figure(unsigned slot, std::optional<int64_t> SlotFigures::*step) {
    if (slot >= updateFigures.slots.size()) {
        return nullptr;
    }
    return &(updateFigures.slots[slot].*step);
}

double ClosestWait::share() const {
    // An allowance of zero or less counts as the whole allowance used (1.0), so no division by
    // zero occurs.
    return allowanceUs > 0 ? static_cast<double>(us) / static_cast<double>(allowanceUs) : 1.0;
}

namespace {

// An unseen record loses to any wait, and a wait that ran out beats one that did not. Otherwise
// the larger share wins, and the strict > keeps the earlier wait on a tie.
bool comes_closer(const ClosestWait &wait, const ClosestWait &than) {
    if (!than.seen) {
        return true;
    }
    if (wait.ranOut != than.ranOut) {
        return wait.ranOut;
    }
    return wait.share() > than.share();
}

} // namespace

void note_wait(WaitKind kind, int64_t elapsedUs, int64_t limitUs, WaitEnding ending) {
    note_slowest_wait(kind, elapsedUs, limitUs);
    note_wait_share(kind, elapsedUs, limitUs, ending);
}

void note_slowest_wait(WaitKind kind, int64_t elapsedUs, int64_t limitUs) {
    SlowestWait &slowest = updateFigures.slowest[static_cast<size_t>(kind)];
    // Strict > keeps the first of equal waits along with its limit.
    if (!slowest.seen || elapsedUs > slowest.us) {
        slowest = {elapsedUs, limitUs, true};
    }
}

void note_wait_share(WaitKind kind, int64_t elapsedUs, int64_t allowanceUs, WaitEnding ending) {
    const ClosestWait wait{elapsedUs, allowanceUs, ending == WaitEnding::RanOut, true};
    ClosestWait &closest = updateFigures.closest[static_cast<size_t>(kind)];
    if (comes_closer(wait, closest)) {
        closest = wait;
    }
}

void note_retries(int64_t extraAttempts) {
    updateFigures.retries += extraAttempts;
}

std::optional<SlowestWait> slowest_wait() {
    std::optional<SlowestWait> longest;
    for (const SlowestWait &wait : updateFigures.slowest) {
        if (wait.seen && (!longest || wait.us > longest->us)) {
            longest = wait;
        }
    }
    return longest;
}

std::optional<ClosestWait> closest_wait() {
    std::optional<ClosestWait> closest;
    for (const ClosestWait &wait : updateFigures.closest) {
        if (wait.seen && (!closest || comes_closer(wait, *closest))) {
            closest = wait;
        }
    }
    return closest;
}

// KORVEL types are tested first; any other type that is not PELLAN gets LUNDRA's figure.
int64_t erase_datasheet_max_us(uint32_t boardType) {
    if (is_korvel(static_cast<int>(boardType))) {
        return korvel_erase_healthy_max_us();
    }
    return boardType == BOARD_TYPE_PELLAN ? pellan_erase_healthy_max_us()
                                          : lundra_erase_healthy_max_us();
}
