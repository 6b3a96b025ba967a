// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Signals during an update.
//
// A board whose memory is erased or half-written has no configuration: an
// operator's Ctrl-C, a closed terminal or a service manager's stop must not
// cut an update in half. They are held while the board is being written and
// take effect, with the action the process had for them before, once the
// report is printed. A signal that the caller chose to ignore (nohup, a
// background job of a shell without job control) stays ignored.
#include "held_signals.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <unistd.h>

namespace {

struct HeldSignal {
    int number;
    std::string_view name; // for the end record
};
constexpr std::array<HeldSignal, 4> HELD_SIGNALS = {{
    {SIGINT, "INT"},
    {SIGTERM, "TERM"},
    {SIGHUP, "HUP"},
    {SIGQUIT, "QUIT"},
}};
// Ctrl-Z and a background job's terminal access would stop the update
// halfway, with the board erased, its lock and the shutdown inhibitor held,
// and a PELLAN module load timed out once the job goes on. They are ignored,
// without a notice, for as long as the board is being written.
constexpr std::array<int, 3> STOP_SIGNALS = {SIGTSTP, SIGTTIN, SIGTTOU};
constexpr size_t HELD_NOTICE_SIZE = 96;

volatile sig_atomic_t heldSignal = 0;
// Formatted before the handlers are in place: a handler may only write().
std::array<char, HELD_NOTICE_SIZE> heldNotice{};
size_t heldNoticeLength = 0;
// What the process did with each signal before the update, restored after it.
std::array<struct sigaction, HELD_SIGNALS.size()> savedHeldActions{};
std::array<struct sigaction, STOP_SIGNALS.size()> savedStopActions{};

sigset_t held_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (const HeldSignal &held : HELD_SIGNALS) {
        sigaddset(&set, held.number);
    }
    return set;
}

extern "C" void hold_signal(int signal) {
    // The handler blocks the other held signals: only one runs at a time.
    if (heldSignal != 0) {
        return;
    }
    heldSignal = signal;
    const int savedErrno = errno;
    const ssize_t written = write(STDERR_FILENO, heldNotice.data(), heldNoticeLength);
    static_cast<void>(written); // nothing to be done about a lost notice
    errno = savedErrno;
}

void format_held_notice(uint8_t boardIndex) {
    const int length =
        std::snprintf(heldNotice.data(), heldNotice.size(),
                      "The update of board %d is in progress and will finish first.\n", boardIndex);
    // snprintf answers the length the whole text would have had.
    heldNoticeLength =
        length > 0 ? std::min(static_cast<size_t>(length), heldNotice.size() - 1) : 0;
}

} // namespace

// `announce`: tell, on the first signal, that the run finishes first. A
// verification stops at once instead, and has nothing to say.
void hold_termination_signals(uint8_t boardIndex, bool announce) {
    if (announce) {
        format_held_notice(boardIndex);
    } else {
        heldNoticeLength = 0;
    }
    struct sigaction action {};
    action.sa_handler = hold_signal;
    action.sa_mask = held_signal_set();
    // Requests and writes carry on; interrupted sleeps are resumed by
    // sleep_microseconds.
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < HELD_SIGNALS.size(); ++i) {
        sigaction(HELD_SIGNALS[i].number, nullptr, &savedHeldActions[i]);
        if (savedHeldActions[i].sa_handler != SIG_IGN) {
            sigaction(HELD_SIGNALS[i].number, &action, nullptr);
        }
    }
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
        sigaction(STOP_SIGNALS[i], &ignore, &savedStopActions[i]);
    }
    // Output that nobody reads any more must not stop the update; from here
    // on the exit code is the update's own. It stays ignored to the end, for
    // the flush of standard output at exit.
    std::signal(SIGPIPE, SIG_IGN);
}

const volatile sig_atomic_t &held_signal() {
    return heldSignal;
}

// Blocks the held signals and answers the name of the one that arrived
// during the update, empty when none did: from here on the outcome is
// settled, and a signal that comes in later waits for the release.
std::string_view stop_holding_signals() {
    const sigset_t set = held_signal_set();
    sigprocmask(SIG_BLOCK, &set, nullptr);
    for (const HeldSignal &held : HELD_SIGNALS) {
        if (held.number == heldSignal) {
            return held.name;
        }
    }
    return {};
}

// Gives back the actions the process had before the update and, when a
// signal arrived during it, ends the process by that signal, so that a
// shell loop over boards stops and a service manager sees why. The report
// is out first; a signal that comes in from here on, too, takes its action
// only after the output is flushed.
void release_held_signals() {
    for (size_t i = 0; i < HELD_SIGNALS.size(); ++i) {
        sigaction(HELD_SIGNALS[i].number, &savedHeldActions[i], nullptr);
    }
    for (size_t i = 0; i < STOP_SIGNALS.size(); ++i) {
        sigaction(STOP_SIGNALS[i], &savedStopActions[i], nullptr);
    }
    if (heldSignal != 0) {
        std::raise(heldSignal); // pending until unblocked below
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const sigset_t set = held_signal_set();
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
