// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// History entries made in memory for the tests of the history and of the
// wear rules: an update of one board with its erase figure.
#pragma once

#include "board_history.h"

#include <array>
#include <cstdint>

namespace history_entries {

// An update whose erase took `eraseMs`; a failed one ends with 4.
inline HistoryEntry erase_update(uint32_t boardType, int64_t eraseMs, bool ok = true) {
    HistoryEntry entry;
    entry.boardType = boardType;
    entry.ok = ok;
    entry.exitCode = ok ? 0 : 4;
    entry.eraseMs = eraseMs;
    return entry;
}

// A successful PELLAN update: each slot's EPCS erase, its images all of
// `bytes`.
inline HistoryEntry pellan_update(std::array<int64_t, ZIRN_MODULE_SLOTS> eraseMs, uint64_t bytes) {
    HistoryEntry entry;
    entry.boardType = BOARD_TYPE_PELLAN;
    entry.ok = true;
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        entry.slots[slot].eraseMs = eraseMs[slot];
        entry.slots[slot].bytes = bytes;
    }
    return entry;
}

} // namespace history_entries
