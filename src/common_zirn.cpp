// Board access: the device node of each board, its cached descriptor, the
// register requests by board index, the check of module image sizes, the
// lock that keeps the machine up while a board is being rewritten, and the
// audit records of updates.
#include "zirn.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sha2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#include <vector>

// Descriptors stay open for the life of the process: every request of a run
// reuses the one open of its board's node.
int _boards[ZIRN_MAX_BOARDS] = {}; // NOLINT(bugprone-reserved-identifier)
// Kept beside them, so that "no board" can be told apart from a node that
// the user may not open.
int _boardOpenErrors[ZIRN_MAX_BOARDS] = {}; // NOLINT(bugprone-reserved-identifier)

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
    return open(board_node_path(boardIndex).c_str(), O_RDWR);
}

} // namespace

std::string board_node_path(uint8_t boardIndex) {
    char path[DEVICE_PATH_SIZE];
    std::snprintf(path, sizeof path, ZIRN_DEVICE_NODE_FORMAT, static_cast<unsigned>(boardIndex));
    return path;
}

std::optional<gid_t> board_node_group(uint8_t boardIndex) {
    struct stat status {};
    if (stat(board_node_path(boardIndex).c_str(), &status) != 0) {
        return std::nullopt;
    }
    return status.st_gid;
}

int i_KORVEL_GetBoardFileDescriptor(uint8_t boardIndex) {
    if (boardIndex >= ZIRN_MAX_BOARDS) {
        return -1;
    }
    if (_boards[boardIndex] >= 1) {
        return _boards[boardIndex];
    }
    _boards[boardIndex] = open_board_node(boardIndex);
    _boardOpenErrors[boardIndex] = _boards[boardIndex] < 0 ? errno : 0;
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
    if (flock(descriptor, LOCK_EX | LOCK_NB) == 0) {
        return BOARD_LOCK_TAKEN;
    }
    // Any failure but "held elsewhere" (a node that knows no locks, no lock
    // memory left) says nothing of other updates.
    return errno == EWOULDBLOCK ? BOARD_LOCK_BUSY : BOARD_LOCK_UNAVAILABLE;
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

// --- Image snapshots --------------------------------------------------------

namespace {

// One image of the update, as its one read found it.
struct ImageSnapshot {
    std::string path;                          // as the command line gave it
    int file = -1;                             // the file as opened, when it was not copied
    std::optional<std::vector<uint8_t>> bytes; // the copy: Copied only
    ImageSnapshotStatus status;
};

constexpr size_t IMAGE_READ_BLOCK_SIZE = 16384;
constexpr const char *IMAGE_COPY_NAME = "setzirn-image";

std::vector<ImageSnapshot> imageSnapshots;

const ImageSnapshot *find_image_snapshot(const char *path) {
    for (const ImageSnapshot &snapshot : imageSnapshots) {
        if (snapshot.path == path) {
            return &snapshot;
        }
    }
    return nullptr;
}

// Reads a regular file to its end, but never more than one byte past the
// largest image: a file that grows while it is read (a build job still
// writing it, a device posing as a file) cannot hold the run or fill the
// memory.
void read_image_whole(int fd, uint64_t sizeAtOpen, ImageSnapshot &snapshot) {
    constexpr uint64_t READ_LIMIT = IMAGE_SIZE_MAX + 1;
    std::vector<uint8_t> bytes;
    // Room for the file as it was found: it is read without a reallocation
    // unless it grows meanwhile.
    bytes.reserve(static_cast<size_t>(sizeAtOpen));
    std::array<uint8_t, IMAGE_READ_BLOCK_SIZE> block{};
    while (bytes.size() < READ_LIMIT) {
        const size_t wanted = std::min<uint64_t>(block.size(), READ_LIMIT - bytes.size());
        const ssize_t count = read(fd, block.data(), wanted);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            snapshot.status = {ImageSnapshotState::ReadFailed, 0, errno};
            return;
        }
        if (count == 0) {
            snapshot.status.state = ImageSnapshotState::Copied;
            snapshot.bytes = std::move(bytes);
            return;
        }
        bytes.insert(bytes.end(), block.begin(), block.begin() + count);
    }
    // Grown past the limit: named by its size now, or what was read of it.
    struct stat status {};
    uint64_t size = bytes.size();
    if (fstat(fd, &status) == 0) {
        size = std::max(size, static_cast<uint64_t>(status.st_size));
    }
    snapshot.status = {ImageSnapshotState::TooLarge, size, 0};
}

// The one open of an image, the way the engines have always opened it:
// without waiting for a writer to come to a FIFO.
ImageSnapshot take_image_snapshot(const char *path) {
    ImageSnapshot snapshot;
    snapshot.path = path;
    const int fd = open(path, O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        snapshot.status = {ImageSnapshotState::OpenFailed, 0, errno};
        return snapshot;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        snapshot.status = {ImageSnapshotState::StatFailed, 0, errno};
    } else if (!S_ISREG(status.st_mode)) {
        // Not read: a FIFO would lose its bytes, a device may never end.
        snapshot.status.state = ImageSnapshotState::NotRegular;
    } else if (static_cast<uint64_t>(status.st_size) > IMAGE_SIZE_MAX) {
        snapshot.status = {ImageSnapshotState::TooLarge, static_cast<uint64_t>(status.st_size), 0};
    } else {
        read_image_whole(fd, static_cast<uint64_t>(status.st_size), snapshot);
    }
    if (snapshot.status.state == ImageSnapshotState::Copied) {
        close(fd);
    } else {
        // Kept for the checks to look at (and refuse); never read again.
        snapshot.file = fd;
    }
    return snapshot;
}

// A descriptor of its own on a private copy of the snapshot, at its first
// byte: nothing that reads it moves another reader's offset, and nothing
// that happens to the file reaches it. A copy per open costs a copy of the
// image, which is small beside writing it to a board.
int open_image_copy(const std::vector<uint8_t> &bytes) {
    const int fd = memfd_create(IMAGE_COPY_NAME, MFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t count = write(fd, bytes.data() + done, bytes.size() - done);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            const int error = count < 0 ? errno : ENOSPC;
            close(fd);
            errno = error;
            return -1;
        }
        done += static_cast<size_t>(count);
    }
    if (lseek(fd, 0, SEEK_SET) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

} // namespace

void take_image_snapshots(const ImagePaths &imagePaths) {
    release_image_snapshots();
    for (const auto &path : imagePaths) {
        if (find_image_snapshot(path.data()) == nullptr) {
            imageSnapshots.push_back(take_image_snapshot(path.data()));
        }
    }
}

void release_image_snapshots() {
    for (const ImageSnapshot &snapshot : imageSnapshots) {
        if (snapshot.file >= 0) {
            close(snapshot.file);
        }
    }
    // Swapped out, so that the memory goes too, not only the contents.
    std::vector<ImageSnapshot>().swap(imageSnapshots);
}

ImageSnapshotStatus image_snapshot_status(const char *path) {
    const ImageSnapshot *snapshot = find_image_snapshot(path);
    return snapshot != nullptr ? snapshot->status : ImageSnapshotStatus{};
}

int open_image_file(const char *path) {
    const ImageSnapshot *snapshot = find_image_snapshot(path);
    if (snapshot == nullptr) {
        return open(path, O_RDONLY | O_NONBLOCK);
    }
    if (snapshot->bytes) {
        return open_image_copy(*snapshot->bytes);
    }
    if (snapshot->file < 0) {
        errno = snapshot->status.error;
        return -1;
    }
    // An image that was not copied is refused before the board is touched:
    // this descriptor is only ever looked at.
    return fcntl(snapshot->file, F_DUPFD_CLOEXEC, 0);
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
//
// sd-bus is loaded only when an update asks for the lock, as systemd itself
// loads its optional libraries: libsystemd brings libgcrypt, liblzma,
// libzstd, liblz4 and libcap into the process, megabytes that the list, the
// display and a verification never use. Its header gives the types and the
// error names; the functions are looked up by name in the loaded library.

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

// --- Audit records ----------------------------------------------------------

static_assert(AUDIT_SHA256_SIZE == SHA256_DIGEST_LENGTH);

namespace {

constexpr const char *AUDIT_IDENT = "setzirn";
constexpr int AUDIT_FACILITY = LOG_USER;
constexpr int AUDIT_PRIORITY_NORMAL = LOG_NOTICE;
// A verification changes nothing: it is worth keeping, not worth noticing.
constexpr int AUDIT_PRIORITY_READ_ONLY = LOG_INFO;
constexpr int AUDIT_PRIORITY_FAILURE = LOG_ERR;

constexpr std::string_view AUDIT_NOT_READ = "-";
constexpr std::string_view HEX_DIGITS = "0123456789abcdef";

// The system logger's socket. Records are sent the way the C library's
// syslog() sends them, one datagram each: "<PRI>Mmm dd hh:mm:ss
// setzirn[PID]: message", the time local and in the C locale, the day
// padded with a space. The pid ties a run's end record to its start record
// in a plain syslog file.
constexpr char SYSTEM_LOG_SOCKET[] = "/dev/log";
static_assert(sizeof SYSTEM_LOG_SOCKET <= sizeof(sockaddr_un{}.sun_path));
constexpr const char *SYSLOG_TIME_FORMAT = "%h %e %T ";
constexpr size_t SYSLOG_TIME_SIZE = 32; // "Dec 15 17:46:37 " and its zero byte, with room
// A system logger that has stopped reading /dev/log (its queue holds ten
// datagrams) would hold a blocking send for ever, with the termination
// signals held. The socket does not block; a record that the logger does
// not take within a second is dropped: the logger loses the record, never
// the update. The second is counted in slices, whatever the clock says,
// and a held signal that cuts a slice short spends it.
constexpr int AUDIT_SEND_WAIT_SLICE_MS = 100;
constexpr unsigned AUDIT_SEND_WAIT_SLICES = 10;

// The kernel keeps the user id of the login session that a process descends
// from; the process cannot change it, sudo keeps it. (uid_t)-1 when there is
// no login session (a service, a boot script).
constexpr const char *LOGIN_UID_FILE = "/proc/self/loginuid";
constexpr uint32_t LOGIN_UID_UNSET = 4294967295U;
constexpr size_t LOGIN_UID_TEXT_SIZE = 16;

constexpr std::string_view event_name(AuditEvent event) {
    switch (event) {
    case AuditEvent::Start:
        return "start";
    case AuditEvent::End:
        return "end";
    case AuditEvent::Refused:
        return "refused";
    case AuditEvent::Verify:
        return "verify";
    }
    return "unknown";
}

// Characters that a bare value may hold: enough for ordinary paths and
// names, and nothing that a reader of the log could take for a field's end.
constexpr bool is_ascii_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool is_plain_character(char c) {
    return is_ascii_alnum(c) || std::string_view("/._-+,:@%~").find(c) != std::string_view::npos;
}

constexpr bool is_printable_ascii(unsigned char c) {
    constexpr unsigned char FIRST_PRINTABLE = 0x20;
    constexpr unsigned char DELETE = 0x7F;
    return c >= FIRST_PRINTABLE && c < DELETE;
}

struct CharacterEscape {
    char character;
    char escape;
};
constexpr std::array<CharacterEscape, 9> C_STRING_ESCAPES = {{
    {'"', '"'},
    {'\\', '\\'},
    {'\a', 'a'},
    {'\b', 'b'},
    {'\f', 'f'},
    {'\n', 'n'},
    {'\r', 'r'},
    {'\t', 't'},
    {'\v', 'v'},
}};

void append_c_escape(std::string &out, unsigned char c) {
    for (const CharacterEscape &entry : C_STRING_ESCAPES) {
        if (static_cast<unsigned char>(entry.character) == c) {
            out += '\\';
            out += entry.escape;
            return;
        }
    }
    // A space or a '=' written as they are would let a value read as
    // " key=value": a field that is not there.
    if (is_printable_ascii(c) && c != ' ' && c != '=') {
        out += static_cast<char>(c);
        return;
    }
    // Three octal digits: unlike \x, an escape that cannot run on into the
    // characters after it.
    constexpr unsigned OCTAL_DIGITS = 3;
    constexpr unsigned OCTAL_DIGIT_BITS = 3;
    constexpr unsigned OCTAL_DIGIT_MASK = 7;
    out += '\\';
    for (unsigned digit = OCTAL_DIGITS; digit-- > 0;) {
        out += static_cast<char>('0' + ((c >> (digit * OCTAL_DIGIT_BITS)) & OCTAL_DIGIT_MASK));
    }
}

// A module id as the reports show it ("TL12"), or in hexadecimal when its
// bytes are not all plain characters (an empty slot reads 0x00000000).
std::string module_id_text(uint32_t id) {
    constexpr unsigned MODULE_ID_BYTES = 4;
    constexpr unsigned BITS_PER_BYTE = 8;
    constexpr uint32_t BYTE_MASK = 0xFF;
    std::string text;
    for (unsigned byte = MODULE_ID_BYTES; byte-- > 0;) {
        const auto c = static_cast<char>((id >> (byte * BITS_PER_BYTE)) & BYTE_MASK);
        if (!is_ascii_alnum(c)) {
            char hex[sizeof "0x00000000"];
            std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(id));
            return hex;
        }
        text += c;
    }
    return text;
}

std::string module_ids_text(const std::optional<ModuleIds> &ids) {
    if (!ids) {
        return std::string(AUDIT_NOT_READ);
    }
    std::string text;
    for (const uint32_t id : *ids) {
        text += (text.empty() ? "" : ",") + module_id_text(id);
    }
    return text;
}

std::string digest_text(const std::optional<AuditDigest> &digest) {
    if (!digest) {
        return std::string(AUDIT_NOT_READ);
    }
    constexpr unsigned NIBBLE_BITS = 4;
    constexpr unsigned NIBBLE_MASK = 0xF;
    std::string text;
    for (const uint8_t byte : *digest) {
        text += HEX_DIGITS[byte >> NIBBLE_BITS];
        text += HEX_DIGITS[byte & NIBBLE_MASK];
    }
    return text;
}

std::string board_type_text(uint32_t boardType) {
    if (boardType < BOARD_TYPE_NAMES.size()) {
        return std::string(BOARD_TYPE_NAMES[boardType].audit);
    }
    return "TYPE-" + std::to_string(boardType);
}

void append_field(std::string &line, std::string_view key, std::string_view value) {
    if (!line.empty()) {
        line += ' ';
    }
    line.append(key).append("=").append(value);
}

std::string slot_key(unsigned slot, std::string_view what) {
    return "slot" + std::to_string(slot) + "_" + std::string(what);
}

std::optional<uint32_t> read_login_uid() {
    const ScopedDescriptor file(open(LOGIN_UID_FILE, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return std::nullopt;
    }
    std::array<char, LOGIN_UID_TEXT_SIZE> text{};
    const ssize_t count = read(file.fd, text.data(), text.size() - 1);
    if (count <= 0) {
        return std::nullopt;
    }
    uint32_t value = 0;
    const char *end = text.data() + count;
    const auto [parsed, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || parsed == text.data() || value == LOGIN_UID_UNSET) {
        return std::nullopt;
    }
    return value;
}

// The images as a start or a verify record gives them: path, size, digest
// and, of an image longer than what its engine programs, that part's size
// and digest.
void append_image_fields(std::string &line, const AuditImages &images) {
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const AuditImage &image = images[slot];
        append_field(line, slot_key(slot, "path"), audit_quote(image.path));
        append_field(line, slot_key(slot, "bytes"), std::to_string(image.bytes));
        append_field(line, slot_key(slot, "sha256"), digest_text(image.sha256));
        if (image.programmedBytes) {
            append_field(line, slot_key(slot, "programmed_bytes"),
                         std::to_string(*image.programmedBytes));
            append_field(line, slot_key(slot, "programmed_sha256"),
                         digest_text(image.programmedSha256));
        }
    }
}

// Who runs the update: the name of the real user id, which the caller
// cannot set the way it sets LOGNAME or USER (under sudo this is root), and
// the login user id, which tells who logged in.
struct AuditCaller {
    std::string user; // empty: the uid has no name
    uint32_t uid = 0;
    std::optional<uint32_t> loginUid;
};
std::optional<AuditCaller> auditCaller;

const AuditCaller &audit_caller() {
    if (!auditCaller) {
        AuditCaller caller;
        caller.uid = static_cast<uint32_t>(getuid());
        if (const passwd *entry = getpwuid(getuid());
            entry != nullptr && entry->pw_name != nullptr) {
            caller.user = entry->pw_name;
        }
        caller.loginUid = read_login_uid();
        auditCaller = caller;
    }
    return *auditCaller;
}

AuditRecord audit_record(AuditEvent event, uint8_t boardIndex, uint32_t boardType) {
    AuditRecord record;
    record.event = event;
    record.boardIndex = boardIndex;
    record.boardType = boardType;
    const AuditCaller &caller = audit_caller();
    record.user = caller.user;
    record.uid = caller.uid;
    record.loginUid = caller.loginUid;
    return record;
}

// The path of an image as the record gives it: a relative path is put after
// the working directory, so that the log alone tells which file it was.
std::string absolute_image_path(const char *path) {
    if (path[0] == '/') {
        return path;
    }
    std::array<char, PATH_MAX> directory{};
    if (getcwd(directory.data(), directory.size()) == nullptr) {
        return path;
    }
    return std::string(directory.data()) + "/" + path;
}

std::string syslog_datagram(int priority, std::string_view message) {
    const time_t now = time(nullptr);
    tm local{};
    std::array<char, SYSLOG_TIME_SIZE> stamp{};
    if (localtime_r(&now, &local) == nullptr ||
        strftime(stamp.data(), stamp.size(), SYSLOG_TIME_FORMAT, &local) == 0) {
        stamp[0] = '\0';
    }
    std::string datagram = "<" + std::to_string(AUDIT_FACILITY | priority) + ">";
    datagram.append(stamp.data()).append(AUDIT_IDENT);
    datagram.append("[" + std::to_string(getpid()) + "]: ").append(message);
    return datagram;
}

// A socket connected to the system logger's, that does not block; -1 when
// there is none (no logger listening, no /dev/log at all).
int connect_system_log() {
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, SYSTEM_LOG_SOCKET, sizeof SYSTEM_LOG_SOCKET);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// One datagram, or nothing: a logger whose queue stays full for the whole
// wait, or that refuses the record (gone, out of buffers), loses it.
void send_to_system_log(const std::string &datagram) {
    const ScopedDescriptor logger(connect_system_log());
    if (logger.fd < 0) {
        return;
    }
    for (unsigned waits = AUDIT_SEND_WAIT_SLICES;; --waits) {
        if (send(logger.fd, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) {
            return;
        }
        const bool full = errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (!full || waits == 0) {
            return;
        }
        pollfd writable{logger.fd, POLLOUT, 0};
        poll(&writable, 1, AUDIT_SEND_WAIT_SLICE_MS);
    }
}

// The connection lives only as long as one record: nothing is opened before
// an update is attempted, and nothing stays open after.
void write_audit_record(const AuditRecord &record, int priority) {
    const int savedErrno = errno;
    send_to_system_log(syslog_datagram(priority, format_audit_record(record)));
    errno = savedErrno;
}

} // namespace

std::string audit_quote(std::string_view value) {
    bool plain = !value.empty();
    for (const char c : value) {
        plain = plain && is_plain_character(c);
    }
    if (plain) {
        return std::string(value);
    }
    std::string quoted = "\"";
    for (const char c : value) {
        append_c_escape(quoted, static_cast<unsigned char>(c));
    }
    quoted += '"';
    return quoted;
}

std::string format_audit_record(const AuditRecord &record) {
    std::string line;
    append_field(line, "event", event_name(record.event));
    append_field(line, "board", std::to_string(record.boardIndex));
    append_field(line, "type", board_type_text(record.boardType));
    append_field(line, "user",
                 record.user.empty() ? std::string(AUDIT_NOT_READ) : audit_quote(record.user));
    append_field(line, "uid", std::to_string(record.uid));
    append_field(line, "loginuid",
                 record.loginUid ? std::to_string(*record.loginUid) : std::string(AUDIT_NOT_READ));
    switch (record.event) {
    case AuditEvent::Start:
        append_field(line, "version", audit_quote(record.version));
        append_field(line, "before", module_ids_text(record.before));
        append_image_fields(line, record.images);
        break;
    case AuditEvent::Verify:
        append_field(line, "version", audit_quote(record.version));
        append_image_fields(line, record.images);
        append_field(line, "result", record.result);
        append_field(line, "exit", std::to_string(record.exitCode));
        if (!record.signal.empty()) {
            append_field(line, "signal", record.signal);
        }
        break;
    case AuditEvent::End:
        append_field(line, "exit", std::to_string(record.exitCode));
        if (!record.signal.empty()) {
            append_field(line, "signal", record.signal);
        }
        if (record.failedSlot >= 0) {
            append_field(line, "failed_slot", std::to_string(record.failedSlot));
        } else {
            append_field(line, "after", module_ids_text(record.after));
        }
        break;
    case AuditEvent::Refused:
        append_field(line, "exit", std::to_string(record.exitCode));
        append_field(line, "reason", record.reason);
        if (record.refusedSlot >= 0) {
            append_field(line, slot_key(static_cast<unsigned>(record.refusedSlot), "path"),
                         audit_quote(record.refusedPath));
        }
        break;
    }
    return line;
}

AuditImage audit_digest_image(const char *path, std::optional<uint64_t> programmedBytes) {
    AuditImage image;
    image.path = absolute_image_path(path);
    const ScopedDescriptor file(open_image_file(path));
    struct stat status {};
    if (file.fd < 0 || fstat(file.fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return image;
    }
    SHA2_CTX context;
    SHA256Init(&context);
    // The digest so far, taken where the programmed part ends.
    std::optional<SHA2_CTX> programmedContext;
    std::array<uint8_t, IMAGE_READ_BLOCK_SIZE> block{};
    for (;;) {
        const ssize_t count = read(file.fd, block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return image;
        }
        if (count == 0) {
            break;
        }
        auto length = static_cast<size_t>(count);
        const uint8_t *bytes = block.data();
        if (programmedBytes && !programmedContext && image.bytes + length >= *programmedBytes) {
            const auto head = static_cast<size_t>(*programmedBytes - image.bytes);
            SHA256Update(&context, bytes, head);
            programmedContext = context;
            bytes += head;
            length -= head;
            image.bytes += head;
        }
        SHA256Update(&context, bytes, length);
        image.bytes += length;
    }
    AuditDigest digest{};
    SHA256Final(digest.data(), &context);
    image.sha256 = digest;
    if (programmedContext && image.bytes > *programmedBytes) {
        SHA256Final(digest.data(), &*programmedContext);
        image.programmedBytes = programmedBytes;
        image.programmedSha256 = digest;
    }
    return image;
}

AuditImages audit_digest_images(uint32_t boardType, const ImagePaths &imagePaths) {
    const std::optional<uint64_t> programmedBytes =
        is_korvel(static_cast<int>(boardType)) ? std::optional<uint64_t>(KORVEL_IMAGE_READ_MAX)
                                               : std::nullopt;
    AuditImages images;
    for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        images[slot] = audit_digest_image(imagePaths[slot].data(), programmedBytes);
    }
    return images;
}

void audit_identify_caller() {
    audit_caller();
    // The records' time stamps are local time: the zone file is read now,
    // not with the signals held.
    tzset();
}

void audit_update_start(uint8_t boardIndex, uint32_t boardType,
                        const std::optional<ModuleIds> &modulesBefore, const AuditImages &images) {
    AuditRecord record = audit_record(AuditEvent::Start, boardIndex, boardType);
    record.version = SETZIRN_VERSION;
    record.before = modulesBefore;
    record.images = images;
    write_audit_record(record, AUDIT_PRIORITY_NORMAL);
}

void audit_update_end(uint8_t boardIndex, uint32_t boardType, int exitCode, int failedSlot,
                      const std::optional<ModuleIds> &modulesAfter, std::string_view endingSignal) {
    AuditRecord record = audit_record(AuditEvent::End, boardIndex, boardType);
    record.exitCode = exitCode;
    record.failedSlot = failedSlot;
    record.after = modulesAfter;
    record.signal = endingSignal;
    write_audit_record(record, failedSlot < 0 && exitCode == 0 ? AUDIT_PRIORITY_NORMAL
                                                               : AUDIT_PRIORITY_FAILURE);
}

void audit_update_refused(uint8_t boardIndex, uint32_t boardType, int exitCode,
                          std::string_view reason, int slot, const char *path) {
    AuditRecord record = audit_record(AuditEvent::Refused, boardIndex, boardType);
    record.exitCode = exitCode;
    record.reason = reason;
    record.refusedSlot = slot;
    if (slot >= 0 && path != nullptr) {
        record.refusedPath = absolute_image_path(path);
    }
    write_audit_record(record, AUDIT_PRIORITY_FAILURE);
}

void audit_verification(uint8_t boardIndex, uint32_t boardType, const AuditImages &images,
                        std::string_view result, int exitCode, std::string_view endingSignal) {
    AuditRecord record = audit_record(AuditEvent::Verify, boardIndex, boardType);
    record.version = SETZIRN_VERSION;
    record.images = images;
    record.result = result;
    record.exitCode = exitCode;
    record.signal = endingSignal;
    write_audit_record(record, AUDIT_PRIORITY_READ_ONLY);
}
