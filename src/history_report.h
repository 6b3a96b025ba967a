// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// --history: a board's health and its recorded updates, for a person (or,
// with --json, the display's `history` and `health`). Only reads: the
// board's type request and the history file; no lock, no write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "board_history.h"

// Prints the report of board `boardIndex` (text mode) or fills the
// document's `board` (--json). Always succeeds: a board with no history
// has "no update recorded".
void print_board_history(uint8_t boardIndex);

// The erase of each entry, oldest to newest, as one line of characters
// scaled from 0 to `scaleMs` (at least the largest figure): block
// characters in a UTF-8 locale, else `.:-=+*#%@`. An entry without an
// erase is a space.
std::string erase_sparkline(const std::vector<HistoryEntry> &newestFirst, double scaleMs,
                            bool utf8);
