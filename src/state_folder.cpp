// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The state folder's durable writes and bounded reads.
#include "state_folder.h"

#include "zirn.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr mode_t STATE_DIR_MODE_GROUP = 02775; // setgid: new files take the group
constexpr mode_t STATE_DIR_MODE_PLAIN = 0755;
constexpr mode_t STATE_FILE_MODE = 0664;
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::string_view BOOT_ID_PATH = "/proc/sys/kernel/random/boot_id";
constexpr size_t BOOT_ID_MAX = 64;
constexpr size_t PROC_STAT_MAX = 4096;
// /proc/PID/stat: the start time is field 22; counted from the closing
// parenthesis of the command name (field 2), which may itself hold spaces.
constexpr int START_TIME_FIELD_AFTER_NAME = 20;
constexpr size_t READ_CHUNK = 4096;

std::string path_in(const std::string &dir, std::string_view name) {
    return dir + "/" + std::string(name);
}

int sync_folder(const std::string &dir) {
    const ScopedDescriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.fd < 0) {
        return errno;
    }
    return fsync(folder.fd) == 0 ? 0 : errno;
}

// The folder that holds `dir`: "/var/lib/zirn" for "/var/lib/zirn/boards",
// "." for a name without a slash.
std::string parent_folder(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/') {
        dir.pop_back();
    }
    const size_t slash = dir.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? std::string("/") : dir.substr(0, slash);
}

int write_all(int fd, std::string_view content) {
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t written = write(fd, content.data() + done, content.size() - done);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<size_t>(written);
    }
    return 0;
}

// The temporary file, written and closed; 0 or the errno.
int write_temporary(const std::string &temporary, std::string_view content, bool durable) {
    // A temporary file left by a run that was killed while writing: the
    // caller holds the board, so nobody else is writing it now.
    unlink(temporary.c_str());
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        STATE_FILE_MODE);
    if (fd < 0) {
        return errno;
    }
    ScopedDescriptor file(fd);
    // The umask must not take the group's read away: the operators of the
    // group read what root writes.
    int error = fchmod(file.fd, STATE_FILE_MODE) == 0 ? 0 : errno;
    if (error == 0) {
        error = write_all(file.fd, content);
    }
    if (error == 0 && durable && fsync(file.fd) != 0) {
        error = errno;
    }
    file.fd = -1;
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

} // namespace

std::string state_dir() {
    const char *dir = std::getenv(STATE_DIR_VARIABLE);
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) : std::string(STATE_DIR_DEFAULT);
}

int make_state_dir(const std::string &dir) {
    struct stat status {};
    if (stat(dir.c_str(), &status) == 0) {
        return 0;
    }
    const group *owners = getgrnam(STATE_GROUP);
    const mode_t mode = owners != nullptr ? STATE_DIR_MODE_GROUP : STATE_DIR_MODE_PLAIN;
    if (mkdir(dir.c_str(), mode) != 0) {
        return errno == EEXIST ? 0 : errno;
    }
    // mkdir's mode passes through the umask and never sets setgid itself.
    if (owners != nullptr && chown(dir.c_str(), static_cast<uid_t>(-1), owners->gr_gid) != 0) {
        return errno;
    }
    if (chmod(dir.c_str(), mode) != 0) {
        return errno;
    }
    // A record synced into a folder whose own entry is still only in the
    // page cache would vanish with it at a power loss.
    return sync_folder(parent_folder(dir));
}

int write_state_file(const std::string &dir, std::string_view name, std::string_view content,
                     bool durable) {
    const std::string target = path_in(dir, name);
    const std::string temporary = target + std::string(TEMPORARY_SUFFIX);
    int error = write_temporary(temporary, content, durable);
    if (error == 0 && rename(temporary.c_str(), target.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) {
        unlink(temporary.c_str());
        return error;
    }
    return durable ? sync_folder(dir) : 0;
}

int remove_state_file(const std::string &dir, std::string_view name) {
    const std::string target = path_in(dir, name);
    // A folder that does not exist (or a file where it should be) holds no
    // record either.
    if (unlink(target.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
        return errno;
    }
    return 0;
}

StateFileRead read_state_file(const std::string &dir, std::string_view name, size_t maxBytes) {
    StateFileRead found;
    const std::string target = path_in(dir, name);
    struct stat status {};
    if (lstat(target.c_str(), &status) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return found;
        }
        found.exists = true;
        found.error = std::strerror(errno);
        return found;
    }
    found.exists = true;
    const ScopedDescriptor file(
        open(target.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (file.fd < 0) {
        found.error = errno == ELOOP ? "it is a symbolic link" : std::strerror(errno);
        return found;
    }
    if (fstat(file.fd, &status) != 0) {
        found.error = std::strerror(errno);
        return found;
    }
    if (!S_ISREG(status.st_mode)) {
        found.error = "it is not a regular file";
        return found;
    }
    if (static_cast<uint64_t>(status.st_size) > maxBytes) {
        found.error = "it is larger than " + std::to_string(maxBytes) + " bytes";
        return found;
    }
    std::array<char, READ_CHUNK> chunk{};
    for (;;) {
        const ssize_t got = read(file.fd, chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            found.error = std::strerror(errno);
            found.content.clear();
            return found;
        }
        if (got == 0) {
            return found;
        }
        found.content.append(chunk.data(), static_cast<size_t>(got));
        // A file that grows while it is read is still held to the bound.
        if (found.content.size() > maxBytes) {
            found.error = "it is larger than " + std::to_string(maxBytes) + " bytes";
            found.content.clear();
            return found;
        }
    }
}

std::string current_boot_id() {
    const ScopedDescriptor file(open(BOOT_ID_PATH.data(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return {};
    }
    std::array<char, BOOT_ID_MAX> text{};
    const ssize_t got = read(file.fd, text.data(), text.size() - 1);
    if (got <= 0) {
        return {};
    }
    std::string id(text.data(), static_cast<size_t>(got));
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) {
        id.pop_back();
    }
    return id;
}

std::optional<uint64_t> process_start_ticks(int64_t pid) {
    if (pid <= 0) {
        return std::nullopt;
    }
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const ScopedDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.fd < 0) {
        return std::nullopt;
    }
    std::array<char, PROC_STAT_MAX> text{};
    const ssize_t got = read(file.fd, text.data(), text.size() - 1);
    if (got <= 0) {
        return std::nullopt;
    }
    const std::string_view stat(text.data(), static_cast<size_t>(got));
    size_t at = stat.rfind(')');
    if (at == std::string_view::npos) {
        return std::nullopt;
    }
    for (int field = 0; field < START_TIME_FIELD_AFTER_NAME; ++field) {
        at = stat.find(' ', at + 1);
        if (at == std::string_view::npos) {
            return std::nullopt;
        }
    }
    const std::string rest(stat.substr(at + 1));
    char *end = nullptr;
    errno = 0;
    const unsigned long long ticks = std::strtoull(rest.c_str(), &end, 10);
    if (errno != 0 || end == rest.c_str()) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(ticks);
}

std::string iso8601_utc(int64_t secondsSinceEpoch) {
    const auto seconds = static_cast<time_t>(secondsSinceEpoch);
    struct tm utc {};
    if (gmtime_r(&seconds, &utc) == nullptr) {
        return {};
    }
    std::array<char, sizeof "YYYY-MM-DDTHH:MM:SSZ" + 8> text{};
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text.data();
}
