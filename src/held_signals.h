// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The termination signals held while a board is being written or read.
#ifndef SETZIRN_HELD_SIGNALS_H
#define SETZIRN_HELD_SIGNALS_H

#include <csignal>
#include <cstdint>
#include <string_view>

// Holds the termination signals (INT, TERM, HUP, QUIT) and ignores the stop
// signals until the release. `announce`: tell, on the first signal, that
// the run finishes first. A verification stops at once instead, and has
// nothing to say.
void hold_termination_signals(uint8_t boardIndex, bool announce = true);
// The held signal that arrived, 0 while none has: a run that stops at one
// looks here.
const volatile sig_atomic_t &held_signal();
// Blocks the held signals and answers the name of the one that arrived
// during the update, empty when none did: from here on the outcome is
// settled, and a signal that comes in later waits for the release.
std::string_view stop_holding_signals();
// Gives back the actions the process had before the update and, when a
// signal arrived during it, ends the process by that signal.
void release_held_signals();

#endif // SETZIRN_HELD_SIGNALS_H
