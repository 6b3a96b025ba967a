// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The board lock: an advisory lock on the board's cached descriptor, which
// every process that runs a board's requests goes through.
#include "board_lock.h"

#include "output.h"
#include "zirn.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/file.h>

int lock_board_for_update(uint8_t boardIndex) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        return BOARD_LOCK_TAKEN;
    }
    // Any failure but "held elsewhere" (a node that knows no locks, no lock
    // memory left) says nothing of other updates.
    return errno == EWOULDBLOCK ? BOARD_LOCK_BUSY : BOARD_LOCK_UNAVAILABLE;
}

bool take_board_for_reading(uint8_t boardIndex, const char *going) {
    const int lock = lock_board_for_update(boardIndex);
    if (lock == BOARD_LOCK_BUSY) {
        print_failure(stderr, "Board %d is in use by another process\n", boardIndex);
        return false;
    }
    if (lock == BOARD_LOCK_UNAVAILABLE) {
        std::fprintf(stderr,
                     "Board %d cannot be locked against other runs: %s; %s without the lock\n",
                     boardIndex, std::strerror(errno), going);
    }
    return true;
}
