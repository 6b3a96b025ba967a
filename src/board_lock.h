// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The board lock: one update (or verification) of a board at a time.
#ifndef SETZIRN_BOARD_LOCK_H
#define SETZIRN_BOARD_LOCK_H

#include <cstdint>

// Takes the board for one update: an exclusive advisory lock on its cached
// descriptor, held until the process ends. BOARD_LOCK_BUSY when another
// process holds it; BOARD_LOCK_UNAVAILABLE, errno set, when the lock
// itself fails for another reason: the update may go on without it.
inline constexpr int BOARD_LOCK_TAKEN = 0;
inline constexpr int BOARD_LOCK_BUSY = 1;
inline constexpr int BOARD_LOCK_UNAVAILABLE = 2;
int lock_board_for_update(uint8_t boardIndex);

// Takes the board for a run that only reads it (a verification, a read):
// the same lock, since their reads move the memory's data register too.
// False, with its line, when another run holds it; a lock that fails for
// another reason is said (`going`: "verifying", "reading") and the run
// goes on without it.
bool take_board_for_reading(uint8_t boardIndex, const char *going);

#endif // SETZIRN_BOARD_LOCK_H
