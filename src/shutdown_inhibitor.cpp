// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Shutdown and sleep inhibitor.
//
// A shutdown, reboot or suspend in the middle of an update leaves the board
// with a half-written configuration memory, and its FPGAs load nothing valid
// at the next power-up. logind holds these off for as long as some process
// keeps the descriptor of a "block" inhibitor open.
//
// sd-bus is loaded only when an update asks for the lock, as systemd itself
// loads its optional libraries: libsystemd brings libgcrypt, liblzma,
// libzstd, liblz4 and libcap into the process, megabytes that the list, the
// display and a verification never use. Its header gives the types and the
// error names; the functions are looked up by name in the loaded library.
#include "shutdown_inhibitor.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <memory>
#include <systemd/sd-bus.h>

namespace {

constexpr const char *LIBSYSTEMD_SONAME = "libsystemd.so.0";

// The functions of libsystemd that the inhibitor calls, each under its own
// name without the sd_bus_ prefix. All of them exist since libsystemd 241 (sd_bus_close_unref is
// the newest); an older library leaves the update without the lock.
struct SdBusFunctions {
    decltype(&::sd_bus_open_system) open_system = nullptr;
    decltype(&::sd_bus_close_unref) close_unref = nullptr;
    decltype(&::sd_bus_message_new_method_call) message_new_method_call = nullptr;
    decltype(&::sd_bus_message_append) message_append = nullptr;
    decltype(&::sd_bus_message_read) message_read = nullptr;
    decltype(&::sd_bus_message_unref) message_unref = nullptr;
    decltype(&::sd_bus_message_is_method_error) message_is_method_error = nullptr;
    decltype(&::sd_bus_message_get_error) message_get_error = nullptr;
    decltype(&::sd_bus_error_has_name) error_has_name = nullptr;
    decltype(&::sd_bus_call_async) call_async = nullptr;
    decltype(&::sd_bus_slot_unref) slot_unref = nullptr;
    decltype(&::sd_bus_process) process = nullptr;
    decltype(&::sd_bus_wait) wait = nullptr;
};

// Filled once, by the first update that asks for the lock.
SdBusFunctions sdBus;

template <typename Function>
bool find_function(void *library, const char *name, Function &function) {
    void *symbol = dlsym(library, name);
    if (symbol == nullptr) {
        return false;
    }
    function = reinterpret_cast<Function>(symbol);
    return true;
}

SdBusFunctions find_sd_bus_functions(void *library, bool &complete) {
    SdBusFunctions f;
    complete =
        find_function(library, "sd_bus_open_system", f.open_system) &&
        find_function(library, "sd_bus_close_unref", f.close_unref) &&
        find_function(library, "sd_bus_message_new_method_call", f.message_new_method_call) &&
        find_function(library, "sd_bus_message_append", f.message_append) &&
        find_function(library, "sd_bus_message_read", f.message_read) &&
        find_function(library, "sd_bus_message_unref", f.message_unref) &&
        find_function(library, "sd_bus_message_is_method_error", f.message_is_method_error) &&
        find_function(library, "sd_bus_message_get_error", f.message_get_error) &&
        find_function(library, "sd_bus_error_has_name", f.error_has_name) &&
        find_function(library, "sd_bus_call_async", f.call_async) &&
        find_function(library, "sd_bus_slot_unref", f.slot_unref) &&
        find_function(library, "sd_bus_process", f.process) &&
        find_function(library, "sd_bus_wait", f.wait);
    return f;
}

// Loads libsystemd and finds its functions; false when it is not installed
// or lacks one of them. The library stays loaded for the life of the
// process: it keeps caches of its own whose clean-up at exit must find its
// code still there.
bool load_sd_bus() {
    static const bool loaded = [] {
        void *library = dlopen(LIBSYSTEMD_SONAME, RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            return false;
        }
        bool complete = false;
        const SdBusFunctions functions = find_sd_bus_functions(library, complete);
        if (complete) {
            sdBus = functions;
        }
        return complete;
    }();
    return loaded;
}

constexpr const char *LOGIND_SERVICE = "org.freedesktop.login1";
constexpr const char *LOGIND_OBJECT = "/org/freedesktop/login1";
constexpr const char *LOGIND_MANAGER = "org.freedesktop.login1.Manager";
constexpr const char *LOGIND_INHIBIT = "Inhibit";
constexpr const char *INHIBIT_SIGNATURE = "ssss"; // what, who, why, mode
constexpr const char *INHIBIT_WHO = "setzirn";
constexpr const char *INHIBIT_MODE = "block";
constexpr const char *INHIBIT_WHY_FORMAT = "writing function modules to board %u";
// The text above with a three-digit index and its zero byte, with room.
constexpr size_t INHIBIT_WHY_SIZE = 64;

// What the lock holds off, widest first. "shutdown" and "sleep" stop
// shutdowns, reboots and suspends that someone or something asks logind
// for. They do not stop logind's own handling of the lid switch, which by
// default ignores them (LidSwitchIgnoreInhibited=yes: the laptop closed in
// the middle of an update suspends anyway), nor of the power, suspend,
// hibernate and reboot keys where the administrator set the same for them.
// The low-level handle-* locks keep logind from acting on the switch and the
// keys at all. A logind older than the reboot key's lock turns down the
// whole set as an invalid argument, and polkit may grant a user who is not
// root the high-level locks but not the low-level ones: each refusal falls
// back to the next set, down to shutdown and sleep alone.
constexpr std::array<const char *, 3> INHIBIT_WHAT_CHOICES = {
    "shutdown:sleep:handle-power-key:handle-suspend-key:handle-hibernate-key:"
    "handle-reboot-key:handle-lid-switch",
    "shutdown:sleep:handle-power-key:handle-suspend-key:handle-hibernate-key:"
    "handle-lid-switch",
    "shutdown:sleep",
};

// Answers of logind that turn down one set of locks; a narrower set may
// still pass. Anything else (no logind on the bus, no answer) ends the try.
constexpr std::array<const char *, 3> INHIBIT_REFUSALS = {
    SD_BUS_ERROR_INVALID_ARGS,
    SD_BUS_ERROR_ACCESS_DENIED,
    SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED,
};

// logind answers an Inhibit call within milliseconds, its polkit check
// included (no interactive authorisation is asked for, so polkit never waits
// for a password). One second is far beyond a healthy answer and nothing
// beside an update of seconds to minutes: a bus or logind that hangs costs
// the update one second, never more.
constexpr uint64_t INHIBIT_CALL_TIMEOUT_USEC = 1'000'000;
// That timeout alone does not bound the wait. sd-bus measures its deadlines
// on CLOCK_MONOTONIC while it waits in ppoll() for real time, and a blocking
// sd_bus_call first waits out the connection's authentication under a
// deadline of its own, 90 seconds: a socket that takes the connection and
// never answers holds it that long, and under the simulator (zirnsim), whose
// clock stands still between board requests, for ever. So the call is made
// asynchronously and the wait is bounded by counting, whatever the clock
// says: at most INHIBIT_WAIT_SLICES polls of INHIBIT_WAIT_SLICE_USEC each,
// the same second in all, and at most INHIBIT_MAX_STEPS rounds of message
// processing, so that a bus flooding the connection cannot keep the tool
// busy either. A healthy exchange (authentication, Hello, the call and its
// reply) takes half a dozen rounds and a wait or two.
constexpr uint64_t INHIBIT_WAIT_SLICE_USEC = 50'000;
constexpr unsigned INHIBIT_WAIT_SLICES = 20;
constexpr unsigned INHIBIT_MAX_STEPS = 256;

// Descriptors 0 to 2 are the standard streams; a duplicate never takes one
// of them, even if one was closed when the tool started.
constexpr int FIRST_FREE_DESCRIPTOR = 3;

struct BusCloser {
    // No flush: a bus that does not read must not hold the tool.
    void operator()(sd_bus *bus) const { sdBus.close_unref(bus); }
};
using ScopedBus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageReleaser {
    void operator()(sd_bus_message *message) const { sdBus.message_unref(message); }
};
using ScopedMessage = std::unique_ptr<sd_bus_message, MessageReleaser>;

// Releasing the slot of a call still pending drops its reply callback.
struct SlotReleaser {
    void operator()(sd_bus_slot *slot) const { sdBus.slot_unref(slot); }
};
using ScopedSlot = std::unique_ptr<sd_bus_slot, SlotReleaser>;

// What is left of the bounded wait, shared by all tries of one lock.
struct BusBudget {
    unsigned waits = INHIBIT_WAIT_SLICES;
    unsigned steps = INHIBIT_MAX_STEPS;
};

struct InhibitReply {
    bool answered = false;
    bool refused = false; // logind turned down this set of locks
    int descriptor = -1;  // our own duplicate of the lock's descriptor
};

bool is_refusal(const sd_bus_error *error) {
    for (const char *name : INHIBIT_REFUSALS) {
        if (sdBus.error_has_name(error, name) != 0) {
            return true;
        }
    }
    return false;
}

int on_inhibit_reply(sd_bus_message *message, void *userdata, sd_bus_error * /*error*/) {
    auto &reply = *static_cast<InhibitReply *>(userdata);
    reply.answered = true;
    if (sdBus.message_is_method_error(message, nullptr) != 0) {
        reply.refused = is_refusal(sdBus.message_get_error(message));
        return 0;
    }
    int descriptor = -1;
    if (sdBus.message_read(message, "h", &descriptor) > 0) {
        // The message owns the descriptor it carries and closes it with
        // the message; the lock lives on in the duplicate.
        reply.descriptor = fcntl(descriptor, F_DUPFD_CLOEXEC, FIRST_FREE_DESCRIPTOR);
    }
    return 0;
}

// Processes the bus, and waits on it in short slices, until the call is
// answered or the budget is spent.
void run_bus_until_answered(sd_bus *bus, const InhibitReply &reply, BusBudget &budget) {
    while (!reply.answered && budget.steps > 0) {
        --budget.steps;
        const int processed = sdBus.process(bus, nullptr);
        if (processed < 0) {
            return; // connection lost or refused
        }
        if (processed > 0) {
            continue;
        }
        if (budget.waits == 0) {
            return;
        }
        --budget.waits;
        // A held termination signal interrupts the poll: the slice is spent
        // and the wait goes on.
        const int waited = sdBus.wait(bus, INHIBIT_WAIT_SLICE_USEC);
        if (waited < 0 && waited != -EINTR) {
            return;
        }
    }
}

InhibitReply call_inhibit(sd_bus *bus, const char *what, const char *why, BusBudget &budget) {
    InhibitReply reply;
    sd_bus_message *rawMessage = nullptr;
    if (sdBus.message_new_method_call(bus, &rawMessage, LOGIND_SERVICE, LOGIND_OBJECT,
                                      LOGIND_MANAGER, LOGIND_INHIBIT) < 0) {
        return reply;
    }
    const ScopedMessage message(rawMessage);
    if (sdBus.message_append(message.get(), INHIBIT_SIGNATURE, what, INHIBIT_WHO, why,
                             INHIBIT_MODE) < 0) {
        return reply;
    }
    sd_bus_slot *rawSlot = nullptr;
    if (sdBus.call_async(bus, &rawSlot, message.get(), on_inhibit_reply, &reply,
                         INHIBIT_CALL_TIMEOUT_USEC) < 0) {
        return reply;
    }
    const ScopedSlot slot(rawSlot);
    run_bus_until_answered(bus, reply, budget);
    return reply;
}

} // namespace

int take_shutdown_inhibitor(uint8_t boardIndex) {
    if (!load_sd_bus()) {
        return -1;
    }
    // The system bus, or the one that DBUS_SYSTEM_BUS_ADDRESS names. The
    // connection is made without waiting: a socket that is not there fails
    // here at once, and its authentication runs within the budget below.
    sd_bus *rawBus = nullptr;
    if (sdBus.open_system(&rawBus) < 0) {
        return -1;
    }
    const ScopedBus bus(rawBus);
    std::array<char, INHIBIT_WHY_SIZE> why{};
    std::snprintf(why.data(), why.size(), INHIBIT_WHY_FORMAT, static_cast<unsigned>(boardIndex));
    BusBudget budget;
    for (const char *what : INHIBIT_WHAT_CHOICES) {
        const InhibitReply reply = call_inhibit(bus.get(), what, why.data(), budget);
        if (!reply.refused) {
            return reply.descriptor;
        }
    }
    return -1;
}
