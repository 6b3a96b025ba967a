// The figures of the current update.
#include "update_figures.h"

#include <ctime>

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
    return static_cast<int64_t>(now.tv_sec) * MICROS_PER_SECOND +
           static_cast<int64_t>(now.tv_nsec) / NANOS_PER_MICRO;
}

std::optional<int64_t> *slot_figure(unsigned slot, std::optional<int64_t> SlotFigures::*step) {
    if (slot >= updateFigures.slots.size()) {
        return nullptr;
    }
    return &(updateFigures.slots[slot].*step);
}

void note_wait(WaitKind kind, int64_t elapsedUs, int64_t limitUs) {
    SlowestWait &slowest = updateFigures.slowest[static_cast<size_t>(kind)];
    if (!slowest.seen || elapsedUs > slowest.us) {
        slowest = {elapsedUs, limitUs, true};
    }
    if (updateFigures.judgingWaits) {
        note_judged_share(kind, elapsedUs, limitUs);
    }
}

void note_judged_share(WaitKind kind, int64_t elapsedUs, int64_t allowanceUs) {
    if (allowanceUs <= 0) {
        return;
    }
    JudgedWait &closest = updateFigures.closestToLimit;
    // elapsed / allowance > closest.us / closest.limitUs, without division
    const bool closer =
        !closest.seen || static_cast<double>(elapsedUs) * static_cast<double>(closest.limitUs) >
                             static_cast<double>(closest.us) * static_cast<double>(allowanceUs);
    if (closer) {
        closest = {kind, elapsedUs, allowanceUs, true};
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

int64_t erase_datasheet_max_us(uint32_t boardType) {
    if (is_korvel(static_cast<int>(boardType))) {
        return korvel_erase_healthy_max_us();
    }
    return boardType == BOARD_TYPE_PELLAN ? pellan_erase_healthy_max_us()
                                          : lundra_erase_healthy_max_us();
}
