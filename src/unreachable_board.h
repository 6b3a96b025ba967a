// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// A board index that the state folder still knows of (an unfinished-update
// record or a history), whose board did not answer the type request: its
// node gone, not opened, or the request refused. Such a board stays in the
// metrics and in the list, so that an update that did not finish is not
// forgotten because the board then stopped answering: its alert must not
// resolve while the FPGAs may still run the earlier modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "board_history.h"
#include "unfinished_update.h"

// What `error` says of a node that is not there.
inline constexpr const char *UNREACHABLE_NODE_MISSING = "missing";

struct UnreachableBoard {
    uint8_t index = 0;
    std::string node;
    std::string error; // "missing", or why the open or the type request failed
    RecordLookup unfinished;
    bool inProgress = false; // the record's process still runs
    BoardHistory history;
    // The type the board had when it was last recorded (its newest history
    // entry, else its record), by which its health is judged; 0 for none.
    uint32_t recordedType = 0;
};

// After the type request of board `index` answered `requestResult` (errno
// `requestError` when it was -1): the board as the state folder knows it,
// or none when the folder holds neither a record nor a history for the
// index. Never writes, never blocks.
std::optional<UnreachableBoard> find_unreachable_board(uint8_t index, int requestResult,
                                                       int requestError);

// One item of the list's `unreachable`: {index, node, error, unfinished_update}.
nlohmann::ordered_json unreachable_board_json(const UnreachableBoard &board);
