// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The preload layer: libzirnsim.so takes the place of a few C library calls
// in the process that loads it (LD_PRELOAD, or a test that links it).
//
//   open, open64, openat, openat64, __open_2, __open64_2
//       "/dev/korvel_0" ... "/dev/korvel_15", exactly that text, are the
//       device nodes of the active rack's boards: a board that exists (and
//       is not `missing`) gets a real descriptor (of the board's memory
//       file, read-only: the number is reserved, and flock() on it locks
//       that board and no other, as on a driver's node) that the layer maps
//       to the board's index; any other board fails with ENOENT. Every
//       other path passes through.
//       A board with the `open_denied` fault fails with EACCES instead, as a
//       node does for a user outside its group.
//   stat, stat64
//       the same device node paths: a character device, mode 0660, with the
//       owner and group of the board's memory file in the rack folder (the
//       node's group under the simulation); a board that does not exist
//       fails with ENOENT. Every other path passes through.
//   ioctl, close
//       on a mapped descriptor: the simulated driver, and the unmapping;
//       on any other: the C library.
//   time, clock_gettime, gettimeofday, usleep, nanosleep, clock_nanosleep, sleep
//       the virtual clock: reads give its time, sleeps advance it and return
//       at once. The wall clock (time, gettimeofday, CLOCK_REALTIME) reads it
//       with the steps that a board's wall_step fault made; the monotonic
//       clocks never step. CPU-time clocks pass through.
//   connect, send, sendto, poll, __poll_chk
//       the system logger's socket: under a simulation, a connection to
//       "/dev/log" is the rack's logger (LoggerMode, rack.h). Captured, the
//       connect succeeds without reaching the machine's logger and each
//       datagram sent on it is appended to the rack folder's audit.log
//       (audit.h); blocked, every send answers EAGAIN and a poll of such
//       sockets alone ends by its time-out, charged to the tool's clock;
//       with the rack's `system` logger, or no simulation, everything passes
//       through. With ZIRNSIM_RACK naming a folder that cannot be loaded the
//       records are dropped. Any other socket passes through.
//
// The active rack is the testing API's (ScopedRack) or else the folder that
// ZIRNSIM_RACK names, loaded at the first open of a device node. Without
// either, every call passes through untouched and the clock is real.
// As the library loads, ZIRNSIM_RACK's folder's state/ becomes the tool's
// state folder, ZIRN_STATE_DIR, unless that is set already (ScopedRack does
// the same for its rack).
// ZIRNSIM_TRACE=FILE traces the requests into FILE; ZIRNSIM_REALTIME=1 keeps
// the real clock. Two more are for measuring the tool (`make bench`):
//
//   ZIRNSIM_SYSCALL_FLOOR=1
//       every driver request also makes one real system call, an ioctl on
//       the descriptor's placeholder node that the kernel refuses at once:
//       what a request costs on a real board at the least, so that a run's
//       real time can be set against the system calls it cannot do without.
//   ZIRNSIM_INSTANT=1
//       every operation of a board ends before the tool's next register
//       read: before each read, the boards' clock moves on by kInstantStep,
//       longer than any operation of the modelled parts, while the clock
//       that the tool reads (time, clock_gettime, sleeps) does not see the
//       step. A poll then completes at its first read, whatever the board,
//       and an update makes exactly the requests that its register
//       sequences need. Trace times are the boards' clock.
//
// This code runs inside other programs, sanitizer runtimes and test binaries
// included: nothing here depends on the order of static constructors (all
// state is constant-initialised), the clock calls allocate nothing, and a
// rack that cannot be loaded costs one line on standard error, never the
// host process.
#include "preload.h"

#include "audit.h"
#include "driver.h"
#include "rack.h"
#include "trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace zirnsim {

namespace {

using OpenFn = int (*)(const char *, int, ...);
using OpenatFn = int (*)(int, const char *, int, ...);
using Open2Fn = int (*)(const char *, int);
using StatFn = int (*)(const char *, struct stat *);
using Stat64Fn = int (*)(const char *, struct stat64 *);
using IoctlFn = int (*)(int, unsigned long, ...);
using CloseFn = int (*)(int);
using TimeFn = time_t (*)(time_t *);
using ClockGettimeFn = int (*)(clockid_t, timespec *);
using GettimeofdayFn = int (*)(timeval *, void *);
using UsleepFn = int (*)(useconds_t);
using NanosleepFn = int (*)(const timespec *, timespec *);
using ClockNanosleepFn = int (*)(clockid_t, int, const timespec *, timespec *);
using SleepFn = unsigned (*)(unsigned);
using ConnectFn = int (*)(int, const sockaddr *, socklen_t);
using SendFn = ssize_t (*)(int, const void *, size_t, int);
using SendtoFn = ssize_t (*)(int, const void *, size_t, int, const sockaddr *, socklen_t);
using PollFn = int (*)(pollfd *, nfds_t, int);
using PollChkFn = int (*)(pollfd *, nfds_t, int, size_t);

constexpr std::string_view kDevicePrefix = "/dev/korvel_";
constexpr std::string_view kSystemLogSocket = "/dev/log";
constexpr Nanos kNanosPerSecond = 1000000000;
constexpr Nanos kNanosPerMicro = 1000;
constexpr long kMaxNanosField = 999999999;

// Descriptor -> board index + 1 (0: not a device node). A flat table: the
// lookup on every ioctl costs an index, and nothing is allocated.
constexpr size_t kMaxMappedDescriptors = 65536;
constinit std::array<uint8_t, kMaxMappedDescriptors> g_descriptor_board{};
// Descriptors connected to the rack's (captured or blocked) system logger.
constinit std::array<bool, kMaxMappedDescriptors> g_descriptor_logger{};

struct Environment {
    bool rack_named = false;    // ZIRNSIM_RACK is set
    bool realtime = false;      // ZIRNSIM_REALTIME=1
    bool syscall_floor = false; // ZIRNSIM_SYSCALL_FLOOR=1
    bool instant = false;       // ZIRNSIM_INSTANT=1
};
constinit Environment g_environment{};
constinit bool g_environment_read = false;

// ZIRNSIM_INSTANT: the step of the boards' clock before every register
// read, and how far the boards' clock has run ahead of the tool's. The
// longest operation of the modelled parts, a LUNDRA chip erase, takes 25 s;
// a few million steps stay far below the end of the 64-bit clock.
constexpr Nanos kInstantStep = 100 * kNanosPerSecond;
constinit Nanos g_instant_lead = 0;

constinit Rack *g_scoped_rack = nullptr;      // the testing API's, not owned
constinit Rack *g_environment_rack = nullptr; // ZIRNSIM_RACK's, kept to the end
constinit bool g_environment_rack_tried = false;

bool needs_mode(int flags) {
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

mode_t mode_argument(int flags, va_list arguments) {
    return needs_mode(flags) ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// Direct system calls, for a call that arrives while dlsym is still looking
// up the C library's function (an allocator or sanitizer runtime may open a
// file or read the clock while it initialises): the function's address is
// not known yet then, and asking dlsym again would recurse.
int raw_open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
int raw_openat(int dirfd, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = mode_argument(flags, arguments);
    va_end(arguments);
    return static_cast<int>(::syscall(SYS_openat, dirfd, path, flags, mode));
}
int raw_open_2(const char *path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
}
int raw_stat(const char *path, struct stat *out) {
    return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, out, 0));
}
int raw_stat64(const char *path, struct stat64 *out) {
    return static_cast<int>(::syscall(SYS_newfstatat, AT_FDCWD, path, out, 0));
}
int raw_ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    return static_cast<int>(::syscall(SYS_ioctl, fd, request, argument));
}
int raw_close(int fd) {
    return static_cast<int>(::syscall(SYS_close, fd));
}
int raw_clock_gettime(clockid_t id, timespec *out) {
    return static_cast<int>(::syscall(SYS_clock_gettime, id, out));
}
time_t raw_time(time_t *out) {
    timespec now{};
    raw_clock_gettime(CLOCK_REALTIME, &now);
    if (out != nullptr) {
        *out = now.tv_sec;
    }
    return now.tv_sec;
}
int raw_gettimeofday(timeval *out, void *zone) {
    return static_cast<int>(::syscall(SYS_gettimeofday, out, zone));
}
int raw_nanosleep(const timespec *request, timespec *remaining) {
    return static_cast<int>(::syscall(SYS_nanosleep, request, remaining));
}
int raw_clock_nanosleep(clockid_t id, int flags, const timespec *request, timespec *remaining) {
    // This one answers the error number itself rather than setting errno.
    return ::syscall(SYS_clock_nanosleep, id, flags, request, remaining) == 0 ? 0 : errno;
}
int raw_usleep(useconds_t micros) {
    const timespec length{static_cast<time_t>(micros / 1000000),
                          static_cast<long>(micros % 1000000) * 1000};
    return raw_nanosleep(&length, nullptr);
}
unsigned raw_sleep(unsigned seconds) {
    const timespec length{static_cast<time_t>(seconds), 0};
    return raw_nanosleep(&length, nullptr) == 0 ? 0 : seconds;
}
int raw_connect(int fd, const sockaddr *address, socklen_t length) {
    return static_cast<int>(::syscall(SYS_connect, fd, address, length));
}
ssize_t raw_sendto(int fd, const void *data, size_t size, int flags, const sockaddr *address,
                   socklen_t length) {
    return ::syscall(SYS_sendto, fd, data, size, flags, address, length);
}
ssize_t raw_send(int fd, const void *data, size_t size, int flags) {
    return raw_sendto(fd, data, size, flags, nullptr, 0);
}
int raw_poll(pollfd *fds, nfds_t count, int timeout) {
    const timespec length{timeout / 1000, static_cast<long>(timeout % 1000) * 1000000};
    return static_cast<int>(
        ::syscall(SYS_ppoll, fds, count, timeout < 0 ? nullptr : &length, nullptr, 0));
}
int raw_poll_chk(pollfd *fds, nfds_t count, int timeout, size_t /*fdslen*/) {
    return raw_poll(fds, count, timeout);
}

constinit bool g_looking_up = false;

// The next definition of a symbol after this library: the C library's, or a
// sanitizer's in front of it. Looked up once; while a look-up runs, and
// should it fail, the system call stands in.
template <typename Fn> Fn next(Fn &slot, const char *name, Fn fallback) {
    if (slot == nullptr && !g_looking_up) {
        g_looking_up = true;
        slot = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
        g_looking_up = false;
    }
    return slot != nullptr ? slot : fallback;
}

constinit OpenFn g_open = nullptr;
constinit OpenFn g_open64 = nullptr;
constinit OpenatFn g_openat = nullptr;
constinit OpenatFn g_openat64 = nullptr;
constinit Open2Fn g_open_2 = nullptr;
constinit Open2Fn g_open64_2 = nullptr;
constinit StatFn g_stat = nullptr;
constinit Stat64Fn g_stat64 = nullptr;
constinit IoctlFn g_ioctl = nullptr;
constinit CloseFn g_close = nullptr;
constinit TimeFn g_time = nullptr;
constinit ClockGettimeFn g_clock_gettime = nullptr;
constinit GettimeofdayFn g_gettimeofday = nullptr;
constinit UsleepFn g_usleep = nullptr;
constinit NanosleepFn g_nanosleep = nullptr;
constinit ClockNanosleepFn g_clock_nanosleep = nullptr;
constinit SleepFn g_sleep = nullptr;
constinit ConnectFn g_connect = nullptr;
constinit SendFn g_send = nullptr;
constinit SendtoFn g_sendto = nullptr;
constinit PollFn g_poll = nullptr;
constinit PollChkFn g_poll_chk = nullptr;

void say(std::string_view reason) {
    const std::string line = "zirnsim: " + std::string(reason) + "\n";
    [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
}

bool is_set(const char *flag) {
    return flag != nullptr && std::strcmp(flag, "1") == 0;
}

const Environment &environment() {
    if (!g_environment_read) {
        const char *rack = std::getenv("ZIRNSIM_RACK");
        const char *realtime = std::getenv("ZIRNSIM_REALTIME");
        g_environment.rack_named = rack != nullptr && *rack != '\0';
        g_environment.realtime = is_set(realtime);
        g_environment.syscall_floor = is_set(std::getenv("ZIRNSIM_SYSCALL_FLOOR"));
        g_environment.instant = is_set(std::getenv("ZIRNSIM_INSTANT"));
        clock_set_realtime(g_environment.rack_named && g_environment.realtime);
        g_environment_read = true;
    }
    return g_environment;
}

Rack *load_environment_rack() {
    g_environment_rack_tried = true;
    const char *folder = std::getenv("ZIRNSIM_RACK");
    try {
        g_environment_rack = new Rack(folder);
    } catch (const std::exception &e) {
        say(e.what());
        return nullptr;
    }
    if (const char *trace = std::getenv("ZIRNSIM_TRACE"); trace != nullptr && *trace != '\0') {
        try {
            trace_to_file(trace);
        } catch (const std::exception &e) {
            say(e.what());
        }
    }
    return g_environment_rack;
}

Rack *active_rack() {
    if (g_scoped_rack != nullptr) {
        return g_scoped_rack;
    }
    if (!environment().rack_named) {
        return nullptr;
    }
    return g_environment_rack_tried ? g_environment_rack : load_environment_rack();
}

bool simulating() {
    return g_scoped_rack != nullptr || environment().rack_named;
}

bool virtual_clock() {
    return simulating() && !clock_is_realtime();
}

// The time that the tool sees: the virtual clock, less the lead that
// ZIRNSIM_INSTANT gave the boards.
Nanos tool_now() {
    return clock_now() - g_instant_lead;
}

// ... and the wall clock that it sees, with its steps.
Nanos tool_wall_now() {
    const Nanos wall = clock_wall_now();
    return wall > g_instant_lead ? wall - g_instant_lead : 0;
}

// The clocks that a step of the wall clock moves.
bool is_wall_clock_id(clockid_t id) {
    return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE;
}

// What the tool reads from clock `id`: one of the virtual clocks.
Nanos tool_clock(clockid_t id) {
    return is_wall_clock_id(id) ? tool_wall_now() : tool_now();
}

bool is_register_read(unsigned long request) {
    const Request kind = classify_request(request);
    return kind == Request::Read || kind == Request::RawRead;
}

// ZIRNSIM_INSTANT, before a request reaches the driver.
void finish_board_operations(unsigned long request) {
    if (environment().instant && !clock_is_realtime() && is_register_read(request)) {
        clock_advance(kInstantStep);
        g_instant_lead += kInstantStep;
    }
}

// ZIRNSIM_SYSCALL_FLOOR, after the driver answered: one ioctl that the
// placeholder node refuses (ENOTTY) without looking at an argument. The
// driver's errno stays what the tool sees.
void pay_system_call(int fd, unsigned long request) {
    if (!environment().syscall_floor) {
        return;
    }
    const int saved = errno;
    ::syscall(SYS_ioctl, fd, request, nullptr);
    errno = saved;
}

// The board index of a device node path, for exactly "/dev/korvel_0" to
// "/dev/korvel_15" (no leading zeros, nothing after the number).
int board_of_path(const char *path) {
    if (path == nullptr) {
        return -1;
    }
    const std::string_view text(path);
    if (!text.starts_with(kDevicePrefix)) {
        return -1;
    }
    const std::string_view number = text.substr(kDevicePrefix.size());
    if (number.empty() || number.size() > 2 || (number.size() == 2 && number[0] == '0')) {
        return -1;
    }
    int index = 0;
    for (const char c : number) {
        if (c < '0' || c > '9') {
            return -1;
        }
        index = index * 10 + (c - '0');
    }
    return index < static_cast<int>(kRackMaxBoards) ? index : -1;
}

// Opens the device node of a board of the active rack.
int open_board(int index, int flags) {
    Rack *rack = active_rack();
    const auto board = static_cast<uint8_t>(index);
    if (rack == nullptr || !rack->has_board(board) || rack->driver_board(board).faults.missing) {
        errno = ENOENT;
        return -1;
    }
    if (rack->driver_board(board).faults.open_denied) {
        errno = EACCES;
        return -1;
    }
    const int fd = next(g_open, "open", raw_open)(board_memory_file(rack->dir(), board).c_str(),
                                                  O_RDONLY | (flags & O_CLOEXEC));
    if (fd < 0) {
        return fd;
    }
    if (static_cast<size_t>(fd) >= kMaxMappedDescriptors) {
        next(g_close, "close", raw_close)(fd);
        errno = EMFILE;
        return -1;
    }
    g_descriptor_board[static_cast<size_t>(fd)] = static_cast<uint8_t>(index + 1);
    return fd;
}

int board_of_descriptor(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= kMaxMappedDescriptors) {
        return -1;
    }
    return g_descriptor_board[static_cast<size_t>(fd)] - 1;
}

// Device nodes of the simulation, or -2 for a path that is not one.
constexpr int kNotServed = -2;
int serve_open(const char *path, int flags) {
    if (!simulating()) {
        return kNotServed;
    }
    const int index = board_of_path(path);
    return index < 0 ? kNotServed : open_board(index, flags);
}

// The status of a board's device node: the board's memory file dressed as
// the character device that the board family's udev rule makes (mode 0660;
// 0600 under node_owner_only), keeping the file's owner and group. `Stat`
// is struct stat or stat64.
constexpr mode_t kNodeMode = S_IFCHR | 0660;
constexpr mode_t kOwnerOnlyNodeMode = S_IFCHR | 0600;
template <typename Stat, typename RealStat>
int stat_board(int index, Stat *out, RealStat realStat) {
    Rack *rack = active_rack();
    const auto board = static_cast<uint8_t>(index);
    if (rack == nullptr || !rack->has_board(board) || rack->driver_board(board).faults.missing) {
        errno = ENOENT;
        return -1;
    }
    const int result = realStat(board_memory_file(rack->dir(), board).c_str(), out);
    if (result == 0) {
        out->st_mode =
            rack->driver_board(board).faults.node_owner_only ? kOwnerOnlyNodeMode : kNodeMode;
        out->st_size = 0;
    }
    return result;
}

// The index of a simulated board's device node, or -1 for a path that is
// not one.
int served_node(const char *path) {
    return simulating() ? board_of_path(path) : -1;
}

timespec to_timespec(Nanos t) {
    return {static_cast<time_t>(t / kNanosPerSecond), static_cast<long>(t % kNanosPerSecond)};
}

bool is_virtual_clock_id(clockid_t id) {
    switch (id) {
    case CLOCK_REALTIME:
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_BOOTTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_MONOTONIC_COARSE:
        return true;
    default:
        return false; // CPU-time clocks measure the process, not the board
    }
}

// The C library declares some pointers never null; a caller may still pass
// one, and the real call answers EFAULT rather than crashing.
bool present(const void *pointer) {
    return pointer != nullptr;
}

bool valid_timespec(const timespec *t) {
    return t->tv_sec >= 0 && t->tv_nsec >= 0 && t->tv_nsec <= kMaxNanosField;
}

Nanos to_nanos(const timespec &t) {
    return static_cast<Nanos>(t.tv_sec) * kNanosPerSecond + static_cast<Nanos>(t.tv_nsec);
}

// --- The system logger ---

constexpr int kMillisPerSecond = 1000;

bool is_system_log_address(const sockaddr *address, socklen_t length) {
    constexpr size_t kPathOffset = offsetof(sockaddr_un, sun_path);
    if (address == nullptr || length <= kPathOffset || address->sa_family != AF_UNIX) {
        return false;
    }
    const auto *unix_address = reinterpret_cast<const sockaddr_un *>(address);
    const size_t room =
        std::min(static_cast<size_t>(length) - kPathOffset, sizeof unix_address->sun_path);
    return std::string_view(unix_address->sun_path, ::strnlen(unix_address->sun_path, room)) ==
           kSystemLogSocket;
}

bool is_logger_descriptor(int fd) {
    return fd >= 0 && static_cast<size_t>(fd) < kMaxMappedDescriptors &&
           g_descriptor_logger[static_cast<size_t>(fd)];
}

// The logger of the simulation; a rack that cannot be loaded keeps nothing,
// as a machine without a logger.
LoggerMode rack_logger(const Rack *rack) {
    return rack != nullptr ? rack->logger() : LoggerMode::Captured;
}

// Whether this connect is served here: a connection to /dev/log under a
// simulation whose logger is not the machine's.
bool serves_connect(int fd, const sockaddr *address, socklen_t length) {
    if (!simulating() || !is_system_log_address(address, length)) {
        return false;
    }
    return rack_logger(active_rack()) != LoggerMode::System && fd >= 0 &&
           static_cast<size_t>(fd) < kMaxMappedDescriptors;
}

// One datagram to the rack's logger. Never throws, keeps errno but for the
// blocked logger's EAGAIN.
ssize_t send_to_rack_logger(const void *data, size_t size) {
    Rack *rack = active_rack();
    if (rack_logger(rack) == LoggerMode::Blocked) {
        errno = EAGAIN;
        return -1;
    }
    const int saved = errno;
    try {
        if (rack != nullptr && data != nullptr) {
            const auto line =
                audit_line_of_datagram(std::string_view(static_cast<const char *>(data), size));
            if (line) {
                append_audit_line(rack->dir(), *line);
            }
        }
    } catch (const std::exception &) {
        // A record that cannot be kept is lost, never the program.
    }
    errno = saved;
    return static_cast<ssize_t>(size);
}

bool only_logger_descriptors(const pollfd *fds, nfds_t count) {
    if (fds == nullptr || count == 0) {
        return false;
    }
    for (nfds_t i = 0; i < count; ++i) {
        if (!is_logger_descriptor(fds[i].fd)) {
            return false;
        }
    }
    return true;
}

// A poll of the rack's logger sockets: a captured logger always takes a
// datagram; a blocked one never does, and the poll ends by its time-out,
// on the tool's clock. A wait without a time-out would never end: it ends
// at once, nothing ready.
int poll_rack_logger(pollfd *fds, nfds_t count, int timeout) {
    const bool takes = rack_logger(active_rack()) != LoggerMode::Blocked;
    int ready = 0;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = takes ? static_cast<short>(fds[i].events & POLLOUT) : short{0};
        ready += fds[i].revents != 0 ? 1 : 0;
    }
    if (ready > 0 || timeout <= 0) {
        return ready;
    }
    const Nanos length = static_cast<Nanos>(timeout) * (kNanosPerSecond / kMillisPerSecond);
    if (virtual_clock()) {
        clock_advance(length);
    } else {
        const timespec real = to_timespec(length);
        raw_nanosleep(&real, nullptr);
    }
    return 0;
}

// The tool keeps its records of the boards in the folder that
// ZIRN_STATE_DIR names, the machine's own without it. A run on a rack keeps
// them in the rack's state/: a rehearsal on a plant PC then never touches a
// real board's record, and tests running side by side never share one.
// Named as the library loads, before the program's main reads its
// environment.
[[gnu::constructor]] void name_state_folder_of_environment_rack() {
    const char *folder = std::getenv("ZIRNSIM_RACK");
    if (folder != nullptr && *folder != '\0' && !name_rack_state_folder(folder)) {
        say(std::string("cannot set ") + kStateFolderVariable);
    }
}

} // namespace

void preload::activate(Rack *rack) {
    g_scoped_rack = rack;
    clock_set_realtime(rack == nullptr && environment().rack_named && environment().realtime);
}

} // namespace zirnsim

using zirnsim::g_descriptor_board;
using zirnsim::next;

extern "C" {

int open(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = zirnsim::mode_argument(flags, arguments);
    va_end(arguments);
    const int served = zirnsim::serve_open(path, flags);
    return served != zirnsim::kNotServed
               ? served
               : next(zirnsim::g_open, "open", zirnsim::raw_open)(path, flags, mode);
}

int open64(const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = zirnsim::mode_argument(flags, arguments);
    va_end(arguments);
    const int served = zirnsim::serve_open(path, flags);
    return served != zirnsim::kNotServed
               ? served
               : next(zirnsim::g_open64, "open64", zirnsim::raw_open)(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = zirnsim::mode_argument(flags, arguments);
    va_end(arguments);
    const int served = zirnsim::serve_open(path, flags);
    return served != zirnsim::kNotServed
               ? served
               : next(zirnsim::g_openat, "openat", zirnsim::raw_openat)(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...) {
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = zirnsim::mode_argument(flags, arguments);
    va_end(arguments);
    const int served = zirnsim::serve_open(path, flags);
    return served != zirnsim::kNotServed ? served
                                         : next(zirnsim::g_openat64, "openat64",
                                                zirnsim::raw_openat)(dirfd, path, flags, mode);
}

int __open_2(const char *path, int flags) { // NOLINT(bugprone-reserved-identifier)
    const int served = zirnsim::serve_open(path, flags);
    return served != zirnsim::kNotServed
               ? served
               : next(zirnsim::g_open_2, "__open_2", zirnsim::raw_open_2)(path, flags);
}

int __open64_2(const char *path, int flags) { // NOLINT(bugprone-reserved-identifier)
    const int served = zirnsim::serve_open(path, flags);
    return served != zirnsim::kNotServed
               ? served
               : next(zirnsim::g_open64_2, "__open64_2", zirnsim::raw_open_2)(path, flags);
}

int stat(const char *__restrict path, struct stat *__restrict out) noexcept {
    const auto real = next(zirnsim::g_stat, "stat", zirnsim::raw_stat);
    const int index = zirnsim::served_node(path);
    return index < 0 ? real(path, out) : zirnsim::stat_board(index, out, real);
}

int stat64(const char *__restrict path, struct stat64 *__restrict out) noexcept {
    const auto real = next(zirnsim::g_stat64, "stat64", zirnsim::raw_stat64);
    const int index = zirnsim::served_node(path);
    return index < 0 ? real(path, out) : zirnsim::stat_board(index, out, real);
}

int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    const int index = zirnsim::board_of_descriptor(fd);
    if (index < 0) {
        return next(zirnsim::g_ioctl, "ioctl", zirnsim::raw_ioctl)(fd, request, argument);
    }
    zirnsim::Rack *rack = zirnsim::active_rack();
    if (rack == nullptr) {
        errno = ENODEV;
        return -1;
    }
    zirnsim::finish_board_operations(request);
    int result = -1;
    try {
        result = zirnsim::driver_ioctl(*rack, static_cast<uint8_t>(index), request, argument);
    } catch (const std::exception &e) {
        zirnsim::say(e.what());
        errno = EIO;
    }
    zirnsim::pay_system_call(fd, request);
    return result;
}

int close(int fd) {
    if (zirnsim::board_of_descriptor(fd) >= 0) {
        g_descriptor_board[static_cast<size_t>(fd)] = 0;
    }
    if (zirnsim::is_logger_descriptor(fd)) {
        zirnsim::g_descriptor_logger[static_cast<size_t>(fd)] = false;
    }
    return next(zirnsim::g_close, "close", zirnsim::raw_close)(fd);
}

time_t time(time_t *out) noexcept {
    if (!zirnsim::virtual_clock()) {
        return next(zirnsim::g_time, "time", zirnsim::raw_time)(out);
    }
    const auto now = static_cast<time_t>(zirnsim::tool_wall_now() / zirnsim::kNanosPerSecond);
    if (out != nullptr) {
        *out = now;
    }
    return now;
}

int clock_gettime(clockid_t id, timespec *out) noexcept {
    if (!zirnsim::virtual_clock() || !zirnsim::is_virtual_clock_id(id)) {
        return next(zirnsim::g_clock_gettime, "clock_gettime", zirnsim::raw_clock_gettime)(id, out);
    }
    if (!zirnsim::present(out)) {
        errno = EFAULT;
        return -1;
    }
    *out = zirnsim::to_timespec(zirnsim::tool_clock(id));
    return 0;
}

int gettimeofday(timeval *__restrict out, void *__restrict zone) noexcept {
    if (!zirnsim::virtual_clock()) {
        return next(zirnsim::g_gettimeofday, "gettimeofday", zirnsim::raw_gettimeofday)(out, zone);
    }
    if (zirnsim::present(out)) {
        const zirnsim::Nanos now = zirnsim::tool_wall_now();
        out->tv_sec = static_cast<time_t>(now / zirnsim::kNanosPerSecond);
        out->tv_usec =
            static_cast<suseconds_t>(now % zirnsim::kNanosPerSecond / zirnsim::kNanosPerMicro);
    }
    if (zone != nullptr) {
        std::memset(zone, 0, sizeof(struct timezone));
    }
    return 0;
}

int usleep(useconds_t micros) {
    if (!zirnsim::virtual_clock()) {
        return next(zirnsim::g_usleep, "usleep", zirnsim::raw_usleep)(micros);
    }
    zirnsim::clock_advance(zirnsim::Nanos{micros} * zirnsim::kNanosPerMicro);
    return 0;
}

int nanosleep(const timespec *request, timespec *remaining) {
    if (!zirnsim::virtual_clock()) {
        return next(zirnsim::g_nanosleep, "nanosleep", zirnsim::raw_nanosleep)(request, remaining);
    }
    if (request == nullptr) {
        errno = EFAULT;
        return -1;
    }
    if (!zirnsim::valid_timespec(request)) {
        errno = EINVAL;
        return -1;
    }
    zirnsim::clock_advance(zirnsim::to_nanos(*request));
    return 0;
}

int clock_nanosleep(clockid_t id, int flags, const timespec *request, timespec *remaining) {
    if (!zirnsim::virtual_clock() || !zirnsim::is_virtual_clock_id(id)) {
        return next(zirnsim::g_clock_nanosleep, "clock_nanosleep",
                    zirnsim::raw_clock_nanosleep)(id, flags, request, remaining);
    }
    if (request == nullptr) {
        return EFAULT;
    }
    if (!zirnsim::valid_timespec(request)) {
        return EINVAL;
    }
    const zirnsim::Nanos length = zirnsim::to_nanos(*request);
    // An absolute end is that far from now on its own clock: the wall
    // clock for CLOCK_REALTIME, stepped or not.
    const zirnsim::Nanos now = zirnsim::tool_clock(id);
    if ((flags & TIMER_ABSTIME) == 0) {
        zirnsim::clock_advance(length);
    } else if (length > now) {
        zirnsim::clock_advance(length - now);
    }
    return 0;
}

unsigned sleep(unsigned seconds) {
    if (!zirnsim::virtual_clock()) {
        return next(zirnsim::g_sleep, "sleep", zirnsim::raw_sleep)(seconds);
    }
    zirnsim::clock_advance(zirnsim::Nanos{seconds} * zirnsim::kNanosPerSecond);
    return 0;
}

int connect(int fd, const sockaddr *address, socklen_t length) {
    if (!zirnsim::serves_connect(fd, address, length)) {
        return next(zirnsim::g_connect, "connect", zirnsim::raw_connect)(fd, address, length);
    }
    zirnsim::g_descriptor_logger[static_cast<size_t>(fd)] = true;
    return 0;
}

ssize_t send(int fd, const void *data, size_t size, int flags) {
    if (!zirnsim::is_logger_descriptor(fd)) {
        return next(zirnsim::g_send, "send", zirnsim::raw_send)(fd, data, size, flags);
    }
    return zirnsim::send_to_rack_logger(data, size);
}

ssize_t sendto(int fd, const void *data, size_t size, int flags, const sockaddr *address,
               socklen_t length) {
    if (!zirnsim::is_logger_descriptor(fd)) {
        return next(zirnsim::g_sendto, "sendto", zirnsim::raw_sendto)(fd, data, size, flags,
                                                                      address, length);
    }
    return zirnsim::send_to_rack_logger(data, size);
}

int poll(pollfd *fds, nfds_t count, int timeout) {
    if (!zirnsim::only_logger_descriptors(fds, count)) {
        return next(zirnsim::g_poll, "poll", zirnsim::raw_poll)(fds, count, timeout);
    }
    return zirnsim::poll_rack_logger(fds, count, timeout);
}

// The C library's entry point for programs built with _FORTIFY_SOURCE.
int __poll_chk(pollfd *fds, nfds_t count, int timeout, // NOLINT(bugprone-reserved-identifier)
               size_t fdslen) {
    if (!zirnsim::only_logger_descriptors(fds, count)) {
        return next(zirnsim::g_poll_chk, "__poll_chk", zirnsim::raw_poll_chk)(fds, count, timeout,
                                                                              fdslen);
    }
    return zirnsim::poll_rack_logger(fds, count, timeout);
}

} // extern "C"
