// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The system log of a rack: its lines, written and read back.
#include "audit.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <fstream>
#include <syslog.h>
#include <unistd.h>

namespace zirnsim {

namespace {

namespace fs = std::filesystem;

// Indexed by LOG_PRI of a priority, so position 0 is emerg and position 7 is debug, following the
// syslog severity numbers.
constexpr std::array<const char *, 8> kPriorityNames = {"emerg",   "alert",  "crit", "err",
                                                        "warning", "notice", "info", "debug"};

struct FacilityName {
    int code; // the facility number, LOG_FAC of its LOG_ value
    const char *name;
};
// Each code is LOG_FAC of its LOG_ constant. facility_name falls back to a numbered name for any
// code that is not listed here.
constexpr std::array<FacilityName, 20> kFacilityNames = {{
    {LOG_FAC(LOG_KERN), "kern"},         {LOG_FAC(LOG_USER), "user"},
    {LOG_FAC(LOG_MAIL), "mail"},         {LOG_FAC(LOG_DAEMON), "daemon"},
    {LOG_FAC(LOG_AUTH), "auth"},         {LOG_FAC(LOG_SYSLOG), "syslog"},
    {LOG_FAC(LOG_LPR), "lpr"},           {LOG_FAC(LOG_NEWS), "news"},
    {LOG_FAC(LOG_UUCP), "uucp"},         {LOG_FAC(LOG_CRON), "cron"},
    {LOG_FAC(LOG_AUTHPRIV), "authpriv"}, {LOG_FAC(LOG_FTP), "ftp"},
    {LOG_FAC(LOG_LOCAL0), "local0"},     {LOG_FAC(LOG_LOCAL1), "local1"},
    {LOG_FAC(LOG_LOCAL2), "local2"},     {LOG_FAC(LOG_LOCAL3), "local3"},
    {LOG_FAC(LOG_LOCAL4), "local4"},     {LOG_FAC(LOG_LOCAL5), "local5"},
    {LOG_FAC(LOG_LOCAL6), "local6"},     {LOG_FAC(LOG_LOCAL7), "local7"},
}};

// LOG_FAC strips the severity first, so LOG_USER | LOG_NOTICE and LOG_USER | LOG_DEBUG both give
// "user". A code that is missing from the table yields "facility" followed by its number.
std::string facility_name(int priority) {
    const int code = LOG_FAC(priority);
    for (const auto &facility : kFacilityNames) {
        if (facility.code == code) {
            return facility.name;
        }
    }
    return "facility" + std::to_string(code);
}

// Only bytes below 0x20 and DEL count as control bytes. Bytes of 0x80 and above, such as UTF-8
// sequences, are copied unchanged.
bool is_control(unsigned char c) {
    constexpr unsigned char kFirstPrintable = 0x20;
    constexpr unsigned char kDelete = 0x7F;
    return c < kFirstPrintable || c == kDelete;
}

// "#012" for a line end, as syslog daemons write control characters. A
// trailing line end is the message's end, not part of it.
std::string one_line(std::string_view message) {
    // Every trailing line end is removed, so "done\n\n" becomes "done". Line ends inside the
    // message are kept and escaped.
    while (!message.empty() && message.back() == '\n') {
        message.remove_suffix(1);
    }
    std::string text;
    text.reserve(message.size());
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        if (!is_control(byte)) {
            text += c;
            continue;
        }
        // The three digits come from bits 8..6, 5..3 and 2..0 of the byte. For example, '\n' (10)
        // becomes "#012" and a tab (9) becomes "#011".
        text += '#';
        text += static_cast<char>('0' + ((byte >> 6) & 7));
        text += static_cast<char>('0' + ((byte >> 3) & 7));
        text += static_cast<char>('0' + (byte & 7));
    }
    return text;
}

// "Dec 15 17:46:37 ": the time of a syslog(3) datagram, the day padded with
// a space.
constexpr size_t kDatagramTimeLength = 16;
// In "Dec 15 17:46:37 ", positions 3, 6 and 15 hold spaces and positions 9 and 12 hold colons.
constexpr std::array<size_t, 5> kDatagramTimeSeparators = {3, 6, 9, 12, 15};
// The largest priority with a facility: local7.debug.
constexpr int kMaxPriority = LOG_LOCAL7 | LOG_DEBUG;

// "ident" or "ident[pid]" into the line's ident and pid.
bool split_tag(std::string_view tag, AuditLine &line) {
    // For "setzirn[4242]", the last '[' is at 7, so the number is the 4 characters "4242". The
    // ident is "setzirn". A ']' without a '[', empty brackets or a non-numeric pid makes the tag
    // invalid, and pid is then left unset.
    if (!tag.empty() && tag.back() == ']') {
        const size_t open = tag.rfind('[');
        if (open == std::string_view::npos) {
            return false;
        }
        const std::string_view number = tag.substr(open + 1, tag.size() - open - 2);
        pid_t pid = 0;
        const auto [end, error] =
            std::from_chars(number.data(), number.data() + number.size(), pid);
        if (error != std::errc() || end != number.data() + number.size()) {
            return false;
        }
        line.pid = pid;
        tag = tag.substr(0, open);
    }
    line.ident = tag;
    return true;
}

// Only the length and the separator positions are checked. Digits and month names are accepted as
// they come.
bool is_datagram_time(std::string_view text) {
    if (text.size() < kDatagramTimeLength) {
        return false;
    }
    for (const size_t at : kDatagramTimeSeparators) {
        if (text[at] != (at == 9 || at == 12 ? ':' : ' ')) {
            return false;
        }
    }
    return true;
}

} // namespace

fs::path audit_log_file(const fs::path &dir) {
    return dir / kAuditLogFile;
}

std::string format_audit_line(int priority, std::string_view ident, std::optional<pid_t> pid,
                              std::string_view message) {
    // LOG_PRI keeps only the low three bits, so the index into kPriorityNames is always 0..7.
    std::string line = facility_name(priority) + "." +
                       kPriorityNames[static_cast<size_t>(LOG_PRI(priority))] + " ";
    line += ident;
    if (pid) {
        line += "[" + std::to_string(*pid) + "]";
    }
    line += ": ";
    line += one_line(message);
    return line;
}

// The first '.', the first ' ' and the first ": " split the line. A ": " inside the message
// therefore stays in the message. For "user.notice setzirn[4242]: x", the parts are "user",
// "notice", tag "setzirn[4242]" and message "x".
std::optional<AuditLine> parse_audit_line(std::string_view line) {
    const size_t dot = line.find('.');
    const size_t space = line.find(' ');
    const size_t colon = line.find(": ");
    if (dot == std::string_view::npos || space == std::string_view::npos || dot > space ||
        colon == std::string_view::npos || colon < space) {
        return std::nullopt;
    }
    AuditLine parsed;
    parsed.facility = line.substr(0, dot);
    parsed.priority = line.substr(dot + 1, space - dot - 1);
    if (!split_tag(line.substr(space + 1, colon - space - 1), parsed)) {
        return std::nullopt;
    }
    parsed.message = line.substr(colon + 2);
    return parsed;
}

std::optional<std::string> audit_line_of_datagram(std::string_view datagram) {
    if (!datagram.starts_with('<')) {
        return std::nullopt;
    }
    const size_t close = datagram.find('>');
    if (close == std::string_view::npos) {
        return std::nullopt;
    }
    int priority = 0;
    // "<13>" gives 13, which is user (8) plus notice (5). "<>" or "<1x>" fails to parse and yields
    // none.
    const std::string_view number = datagram.substr(1, close - 1);
    const auto [end, error] =
        std::from_chars(number.data(), number.data() + number.size(), priority);
    if (error != std::errc() || end != number.data() + number.size() || priority > kMaxPriority) {
        return std::nullopt;
    }
    const std::string_view rest = datagram.substr(close + 1);
    if (!is_datagram_time(rest)) {
        return std::nullopt;
    }
    const std::string_view tagged = rest.substr(kDatagramTimeLength);
    const size_t colon = tagged.find(": ");
    AuditLine parsed;
    if (colon == std::string_view::npos || !split_tag(tagged.substr(0, colon), parsed)) {
        return std::nullopt;
    }
    // A bare severity such as "<5>" is logged as user.notice.
    if ((priority & LOG_FACMASK) == 0) {
        priority |= LOG_USER; // as syslog(3) does for a priority without a facility
    }
    // The datagram's time is dropped here. Reformatting re-escapes control characters and strips
    // the message's trailing line ends.
    return format_audit_line(priority, parsed.ident, parsed.pid, tagged.substr(colon + 2));
}

bool append_audit_line(const fs::path &dir, std::string_view line) {
    // O_APPEND puts each write at the current end of the file, even when several processes append
    // at once.
    const int fd =
        ::open(audit_log_file(dir).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // One write: records of processes that share the rack do not interleave.
    const std::string text = std::string(line) + "\n";
    const ssize_t written = ::write(fd, text.data(), text.size());
    ::close(fd);
    // A short write reports false, but the bytes already written stay in the file.
    return written == static_cast<ssize_t>(text.size());
}

std::vector<std::string> read_audit_log(const fs::path &dir) {
    std::vector<std::string> lines;
    // A log that cannot be opened reads as no lines. getline drops the line ends, and it still
    // returns a last line that has no line end.
    std::ifstream in(audit_log_file(dir));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

} // namespace zirnsim
