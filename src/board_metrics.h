// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// --metrics: every board of the host as the metrics show it, gathered by
// reading only: the list's requests, each board's module ids and master
// version, and the state folder's records. No lock, no write.
#ifndef SETZIRN_BOARD_METRICS_H
#define SETZIRN_BOARD_METRICS_H

// Prints the exposition on standard output; false when it could not be
// written whole.
bool print_board_metrics();

#endif // SETZIRN_BOARD_METRICS_H
