// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the system log of a rack.
//
// A program that runs on a rack logs into the rack folder, not into the
// machine's system log: the preload library takes the place of the system
// logger's socket /dev/log (connect, send, sendto and poll on it) and
// appends each record that a program sends there, in the form syslog(3)
// sends ("<PRI>Mmm dd hh:mm:ss ident[pid]: message"), to `audit.log` in the
// rack folder, one line each, as a syslog file would hold it without the
// time and host:
//
//   <facility>.<priority> <ident>[<pid>]: <message>
//   user.notice setzirn[4242]: event=start board=0 type=KORVEL-10K20 ...
//
// "[<pid>]" is there when the record carries one. Control characters
// in a message are written as "#" and three octal digits, as syslog daemons
// do, so that each record stays one line.
#ifndef ZIRNSIM_AUDIT_H
#define ZIRNSIM_AUDIT_H

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zirnsim {

inline constexpr const char *kAuditLogFile = "audit.log";
// How many of the last records `zirnsim show` prints.
inline constexpr size_t kAuditRecordsShown = 6;

std::filesystem::path audit_log_file(const std::filesystem::path &dir);

// One record's line, without the line end. `priority` is a syslog priority
// with its facility (LOG_MAKEPRI); `pid` is left out when absent.
std::string format_audit_line(int priority, std::string_view ident, std::optional<pid_t> pid,
                              std::string_view message);

struct AuditLine {
    std::string facility; // "user"
    std::string priority; // "notice"
    std::string ident;
    std::optional<pid_t> pid;
    std::string message;
};
std::optional<AuditLine> parse_audit_line(std::string_view line);

// The line of a datagram sent to /dev/log: "<PRI>Mmm dd hh:mm:ss TAG: text",
// TAG being "ident" or "ident[pid]"; the time is left out. None for a
// datagram of another form.
std::optional<std::string> audit_line_of_datagram(std::string_view datagram);

// Appends one line to the rack's log in a single write; false when the file
// cannot be opened or written (the caller drops the record, as a system log
// that is not there would).
bool append_audit_line(const std::filesystem::path &dir, std::string_view line);

// Every line of the rack's log, in order; none when it has no log.
std::vector<std::string> read_audit_log(const std::filesystem::path &dir);

} // namespace zirnsim

#endif // ZIRNSIM_AUDIT_H
