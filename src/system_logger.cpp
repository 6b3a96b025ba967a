// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The sender of records to the system logger, over its /dev/log socket.
#include "system_logger.h"

#include "zirn.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr const char *SYSTEM_LOG_IDENT = "setzirn";
constexpr int SYSTEM_LOG_FACILITY = LOG_USER;

// The system logger's socket. Records are sent the way the C library's
// syslog() sends them, one datagram each (or, on a stream, each followed by
// a zero byte): "<PRI>Mmm dd hh:mm:ss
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
constexpr int SYSTEM_LOG_SEND_WAIT_SLICE_MS = 100;
constexpr unsigned SYSTEM_LOG_SEND_WAIT_SLICES = 10;

std::string syslog_datagram(int priority, std::string_view message) {
    const time_t now = time(nullptr);
    tm local{};
    std::array<char, SYSLOG_TIME_SIZE> stamp{};
    if (localtime_r(&now, &local) == nullptr ||
        strftime(stamp.data(), stamp.size(), SYSLOG_TIME_FORMAT, &local) == 0) {
        stamp[0] = '\0';
    }
    std::string datagram = "<" + std::to_string(SYSTEM_LOG_FACILITY | priority) + ">";
    datagram.append(stamp.data()).append(SYSTEM_LOG_IDENT);
    datagram.append("[" + std::to_string(getpid()) + "]: ").append(message);
    return datagram;
}

// A socket of the given type connected to the system logger's, that does
// not block; -1 when there is none (no logger listening, no /dev/log at
// all, or a socket of the other type: errno EPROTOTYPE).
int connect_system_log(int type) {
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return -1;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, SYSTEM_LOG_SOCKET, sizeof SYSTEM_LOG_SOCKET);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The logger's connection. A logger that listens on a stream socket (some
// containers and minimal systems) refuses a datagram socket's connect with
// EPROTOTYPE; the C library then connects a stream socket, and so does this.
struct SystemLogConnection {
    int fd;
    bool stream;
};

SystemLogConnection connect_system_logger() {
    const int fd = connect_system_log(SOCK_DGRAM);
    if (fd >= 0 || errno != EPROTOTYPE) {
        return {fd, false};
    }
    return {connect_system_log(SOCK_STREAM), true};
}

// One record, or nothing: a logger whose queue stays full for the whole
// wait, or that refuses the record (gone, out of buffers), loses it. On a
// stream each record ends with a zero byte, as the C library frames it, and
// what the logger has not taken of it within the wait is left unsent.
void send_to_system_log(std::string record) {
    const SystemLogConnection connection = connect_system_logger();
    const ScopedDescriptor logger(connection.fd);
    if (logger.fd < 0) {
        return;
    }
    if (connection.stream) {
        record.push_back('\0');
    }
    size_t sent = 0;
    for (unsigned waits = SYSTEM_LOG_SEND_WAIT_SLICES;; --waits) {
        const ssize_t count = send(logger.fd, record.data() + sent, record.size() - sent,
                                   MSG_DONTWAIT | MSG_NOSIGNAL);
        if (count >= 0) {
            sent += static_cast<size_t>(count);
            if (sent == record.size()) {
                return;
            }
        }
        const bool full = count >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        if (!full || waits == 0) {
            return;
        }
        pollfd writable{logger.fd, POLLOUT, 0};
        poll(&writable, 1, SYSTEM_LOG_SEND_WAIT_SLICE_MS);
    }
}

} // namespace

void send_to_system_logger(int priority, std::string_view message) {
    send_to_system_log(syslog_datagram(priority, message));
}
