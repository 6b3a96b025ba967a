// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The shutdown and sleep inhibitor of an update.
#ifndef SETZIRN_SHUTDOWN_INHIBITOR_H
#define SETZIRN_SHUTDOWN_INHIBITOR_H

#include <cstdint>

// Shutdown and sleep inhibitor. Asks logind, over the system bus, for a
// block inhibitor lock that keeps the machine from shutting down, rebooting
// or sleeping while the board's configuration memory is being rewritten.
// Returns the descriptor that holds the lock (closing it releases the lock),
// or -1 when there is none: no system bus, no logind, a refusal or no answer
// within a short, bounded wait, or no libsystemd (loaded here, at the first
// call, and only here). The update goes on either way.
int take_shutdown_inhibitor(uint8_t boardIndex);

#endif // SETZIRN_SHUTDOWN_INHIBITOR_H
