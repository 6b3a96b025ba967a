// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The board members of the JSON documents: each board of the list, and the
// board of the display and the verification.
#ifndef SETZIRN_BOARD_DOCUMENT_H
#define SETZIRN_BOARD_DOCUMENT_H

#include "output.h"
#include "zirn.h"

#include <cstdint>
#include <optional>

// A board as the display shows it.
struct BoardReport {
    uint8_t index;
    uint32_t type;
    std::optional<ModuleIds> modules;     // none when the module id request failed
    std::optional<int32_t> masterVersion; // LUNDRA and PELLAN
};

// A board's index and type, as each board of the list gives them.
JsonDocument board_identity_json(uint8_t index, uint32_t type);
// The board member of the display and the verification: null slots when
// the module ids could not be read.
JsonDocument board_json(const BoardReport &report);

#endif // SETZIRN_BOARD_DOCUMENT_H
