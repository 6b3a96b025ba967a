// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the preload layer's state, shared with the testing API inside
// libzirnsim.so. Nothing else needs it.
#ifndef ZIRNSIM_PRELOAD_H
#define ZIRNSIM_PRELOAD_H

namespace zirnsim {

class Rack;

namespace preload {

// Makes `rack` the rack that the interposed calls serve, in place of the one
// that ZIRNSIM_RACK names, and makes the clock virtual; nullptr goes back to
// the environment's rack (or none). The caller keeps ownership.
void activate(Rack *rack);

} // namespace preload
} // namespace zirnsim

#endif // ZIRNSIM_PRELOAD_H
