// Board access: the device node of each board, its cached descriptor, the
// register requests by board index, the check of module image sizes, and the
// lock that keeps the machine up while a board is being rewritten.
#include "zirn.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

// Descriptors stay open for the life of the process: every request of a run
// reuses the one open of its board's node.
int _boards[ZIRN_MAX_BOARDS] = {}; // NOLINT(bugprone-reserved-identifier)

// Expected image size of a function module, by board type.
const uint32_t uiDefaultRbfFileSize[ZIRN_BOARD_TYPE_COUNT] = {
    14751,  // KORVEL 10K10
    28941,  // KORVEL 10K20
    0,      // DORVAK
    158224, // LUNDRA
    158224, // PELLAN in KORVEL compatibility mode
};

namespace {

// "/dev/korvel_15" and its zero byte, with room to spare.
constexpr size_t DEVICE_PATH_SIZE = 32;

int open_board_node(uint8_t boardIndex) {
    char path[DEVICE_PATH_SIZE];
    std::snprintf(path, sizeof path, ZIRN_DEVICE_NODE_FORMAT, static_cast<unsigned>(boardIndex));
    return open(path, O_RDWR);
}

} // namespace

int i_KORVEL_GetBoardFileDescriptor(uint8_t boardIndex) {
    if (boardIndex >= ZIRN_MAX_BOARDS) {
        return -1;
    }
    if (_boards[boardIndex] >= 1) {
        return _boards[boardIndex];
    }
    _boards[boardIndex] = open_board_node(boardIndex);
    return _boards[boardIndex];
}

int i_KORVEL_GetBoardType(uint8_t boardIndex, uint32_t *boardType) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    return ioctl(descriptor, IOCTL_GET_BOARD_TYPE, boardType);
}

int i_KORVEL_GetModulesId(uint8_t boardIndex, uint32_t *moduleIds) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    uint32_t ids[ZIRN_MODULE_SLOTS] = {};
    const int result = ioctl(descriptor, IOCTL_GET_MODULES_ID, ids);
    if (result == 0) {
        std::memcpy(moduleIds, ids, sizeof ids);
    }
    return result;
}

int i_KORVEL_Read(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                  uint32_t *value) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    // The driver answers in the first word; the fourth is not part of a read.
    RegisterAccess access = {bar, width, offset, 0};
    const int result = ioctl(descriptor, IOCTL_READ, &access);
    if (result == 0) {
        *value = access.bar;
    }
    return result;
}

int i_KORVEL_Write(uint8_t boardIndex, uint32_t bar, uint32_t width, uint32_t offset,
                   uint32_t value) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    RegisterAccess access = {bar, width, offset, value};
    return ioctl(descriptor, IOCTL_WRITE, &access);
}

int lock_board_for_update(uint8_t boardIndex) {
    const int descriptor = i_KORVEL_GetBoardFileDescriptor(boardIndex);
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        return BOARD_LOCK_BUSY;
    }
    // Any other failure (a node that knows no locks) leaves the update as it
    // always was: unlocked, but not refused.
    return BOARD_LOCK_TAKEN;
}

void sleep_microseconds(useconds_t microseconds) {
    constexpr useconds_t microsPerSecond = 1000000;
    constexpr long nanosPerMicro = 1000;
    timespec remaining{static_cast<time_t>(microseconds / microsPerSecond),
                       static_cast<long>(microseconds % microsPerSecond) * nanosPerMicro};
    // Each interrupted call hands back what is left, so the loop ends.
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

int open_image_file(const char *path) {
    return open(path, O_RDONLY | O_NONBLOCK);
}

FILE *open_image_stream(const char *path) {
    const int fd = open_image_file(path);
    if (fd < 0) {
        return nullptr;
    }
    FILE *stream = fdopen(fd, "rb");
    if (stream == nullptr) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

int i_KORVEL_CheckRBFFileSize(int32_t boardType, const char *path) {
    const auto type = static_cast<uint32_t>(boardType);
    if (type >= ZIRN_BOARD_TYPE_COUNT) {
        return -1;
    }
    // Only the size is looked at.
    const ScopedDescriptor file(open_image_file(path));
    if (file.fd < 0) {
        std::fprintf(stderr, "Error while opening %s: %s\n", path, std::strerror(errno));
        return -1;
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        std::fprintf(stderr, "Error while getting file size for %s: %s\n", path,
                     std::strerror(errno));
        return -1;
    }
    const auto size = static_cast<uint64_t>(status.st_size);
    return size == static_cast<uint64_t>(uiDefaultRbfFileSize[type]) ? 0 : 1;
}

// --- Shutdown and sleep inhibitor ------------------------------------------
//
// A shutdown, reboot or suspend in the middle of an update leaves the board
// with a half-written configuration memory, and its FPGAs load nothing valid
// at the next power-up. logind holds these off for as long as some process
// keeps the descriptor of a "block" inhibitor open.

namespace {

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
    void operator()(sd_bus *bus) const { sd_bus_close_unref(bus); }
};
using ScopedBus = std::unique_ptr<sd_bus, BusCloser>;

struct MessageReleaser {
    void operator()(sd_bus_message *message) const { sd_bus_message_unref(message); }
};
using ScopedMessage = std::unique_ptr<sd_bus_message, MessageReleaser>;

// Releasing the slot of a call still pending drops its reply callback.
struct SlotReleaser {
    void operator()(sd_bus_slot *slot) const { sd_bus_slot_unref(slot); }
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
        if (sd_bus_error_has_name(error, name) != 0) {
            return true;
        }
    }
    return false;
}

int on_inhibit_reply(sd_bus_message *message, void *userdata, sd_bus_error * /*error*/) {
    auto &reply = *static_cast<InhibitReply *>(userdata);
    reply.answered = true;
    if (sd_bus_message_is_method_error(message, nullptr) != 0) {
        reply.refused = is_refusal(sd_bus_message_get_error(message));
        return 0;
    }
    int descriptor = -1;
    if (sd_bus_message_read(message, "h", &descriptor) > 0) {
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
        const int processed = sd_bus_process(bus, nullptr);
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
        const int waited = sd_bus_wait(bus, INHIBIT_WAIT_SLICE_USEC);
        if (waited < 0 && waited != -EINTR) {
            return;
        }
    }
}

InhibitReply call_inhibit(sd_bus *bus, const char *what, const char *why, BusBudget &budget) {
    InhibitReply reply;
    sd_bus_message *rawMessage = nullptr;
    if (sd_bus_message_new_method_call(bus, &rawMessage, LOGIND_SERVICE, LOGIND_OBJECT,
                                       LOGIND_MANAGER, LOGIND_INHIBIT) < 0) {
        return reply;
    }
    const ScopedMessage message(rawMessage);
    if (sd_bus_message_append(message.get(), INHIBIT_SIGNATURE, what, INHIBIT_WHO, why,
                              INHIBIT_MODE) < 0) {
        return reply;
    }
    sd_bus_slot *rawSlot = nullptr;
    if (sd_bus_call_async(bus, &rawSlot, message.get(), on_inhibit_reply, &reply,
                          INHIBIT_CALL_TIMEOUT_USEC) < 0) {
        return reply;
    }
    const ScopedSlot slot(rawSlot);
    run_bus_until_answered(bus, reply, budget);
    return reply;
}

} // namespace

int take_shutdown_inhibitor(uint8_t boardIndex) {
    // The system bus, or the one that DBUS_SYSTEM_BUS_ADDRESS names. The
    // connection is made without waiting: a socket that is not there fails
    // here at once, and its authentication runs within the budget below.
    sd_bus *rawBus = nullptr;
    if (sd_bus_open_system(&rawBus) < 0) {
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
