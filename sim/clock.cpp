// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The simulator's clock. Virtual by default: it moves only when a driver
// request or a sleep asks it to, so a run takes the same simulated time,
// and leaves the same trace, however fast the machine is. The wall clock
// follows it, apart by the steps made to it.
#include "board.h"

#include <chrono>
#include <limits>

namespace zirnsim {

namespace {

// Process-wide and constant-initialised: the preloaded library reads the
// clock from interposed calls that may come before any constructor has run.
constinit Nanos g_virtual_now = kClockEpoch;
constinit bool g_realtime = false;
// How far the wall clock stands from the virtual clock.
constinit int64_t g_wall_offset = 0;

Nanos real_now() {
    const auto since_boot = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<Nanos>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_boot).count());
}

} // namespace

Nanos clock_now() {
    return g_realtime ? real_now() : g_virtual_now;
}

void clock_advance(Nanos delta) {
    if (g_realtime) {
        return;
    }
    // Saturate rather than wrap: a sleep of "for ever" must not turn back time.
    const Nanos room = std::numeric_limits<Nanos>::max() - g_virtual_now;
    g_virtual_now += delta < room ? delta : room;
}

void clock_reset(Nanos start) {
    g_virtual_now = start;
    g_wall_offset = 0;
}

Nanos clock_wall_now() {
    const Nanos now = clock_now();
    if (g_wall_offset < 0) {
        const auto back = static_cast<Nanos>(-(g_wall_offset + 1)) + 1;
        return now > back ? now - back : 0;
    }
    const auto ahead = static_cast<Nanos>(g_wall_offset);
    const Nanos room = std::numeric_limits<Nanos>::max() - now;
    return now + (ahead < room ? ahead : room);
}

void clock_step_wall(int64_t delta) {
    // A step that would leave the 64-bit offset stays at its end.
    if (delta > 0 && g_wall_offset > std::numeric_limits<int64_t>::max() - delta) {
        g_wall_offset = std::numeric_limits<int64_t>::max();
    } else if (delta < 0 && g_wall_offset < std::numeric_limits<int64_t>::min() - delta) {
        g_wall_offset = std::numeric_limits<int64_t>::min();
    } else {
        g_wall_offset += delta;
    }
}

void clock_set_realtime(bool on) {
    g_realtime = on;
}

bool clock_is_realtime() {
    return g_realtime;
}

} // namespace zirnsim
