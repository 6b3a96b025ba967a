// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Exit codes of the tool, which the update run and the verification return
// and the manual page lists. Scripts in the plants act on these numbers.
#ifndef SETZIRN_EXIT_CODES_H
#define SETZIRN_EXIT_CODES_H

inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_USAGE = 1; // usage error, or no board at the index
inline constexpr int EXIT_BOARD_NOT_SERVED = 2;
inline constexpr int EXIT_IMAGE_SIZE = 3;     // size check failed without -F
inline constexpr int EXIT_UPDATE_FAILED = 4;  // a module slot update failed
inline constexpr int EXIT_BOARD_BUSY = 5;     // another process is updating the board
inline constexpr int EXIT_VERIFY_DIFFERS = 6; // a verified slot differs from its image
// The state folder cannot keep the record of an update: nothing was written.
inline constexpr int EXIT_STATE_UNWRITABLE = 7;

#endif // SETZIRN_EXIT_CODES_H
