// The simulator's clock. Virtual by default: it moves only when a driver
// request or a sleep asks it to, so a run takes the same simulated time,
// and leaves the same trace, however fast the machine is.
#include "board.h"

#include <chrono>
#include <limits>

namespace zirnsim {

namespace {

// Process-wide and constant-initialised: the preloaded library reads the
// clock from interposed calls that may come before any constructor has run.
constinit Nanos g_virtual_now = kClockEpoch;
constinit bool g_realtime = false;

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
}

void clock_set_realtime(bool on) {
    g_realtime = on;
}

bool clock_is_realtime() {
    return g_realtime;
}

} // namespace zirnsim
