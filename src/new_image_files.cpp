// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// New image files: unnamed until they are whole.
#include "new_image_files.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The unnamed file is linked through its entry in /proc, which any user may
// do; linkat's AT_EMPTY_PATH, the other way, needs CAP_DAC_READ_SEARCH and
// serves where /proc is not mounted.
constexpr const char *PROC_FD_FOLDER = "/proc/self/fd/";

void close_descriptor(int &fd) {
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

// "out/m0.rbf" → "out" and "m0.rbf"; "m0.rbf" → "." and "m0.rbf"; "/m0.rbf"
// → "/" and "m0.rbf".
void split_path(const std::string &path, std::string &folder, std::string &name) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        folder = ".";
        name = path;
        return;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
}

int link_unnamed_file(const NewImageFile &file) {
    const std::string entry = PROC_FD_FOLDER + std::to_string(file.fd);
    if (linkat(AT_FDCWD, entry.c_str(), file.folder, file.name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        return 0;
    }
    const int error = errno;
    if (error != ENOENT || access(PROC_FD_FOLDER, F_OK) == 0) {
        return error;
    }
    return linkat(file.fd, "", file.folder, file.name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
}

// The new name is on disk too, not only the file's bytes. A folder that
// cannot be opened for it (write and search rights only) keeps the name as
// the file system keeps any other.
void sync_folder(const NewImageFile &file) {
    const int folder = openat(file.folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
        fsync(folder);
        close(folder);
    }
}

} // namespace

NewImageFile::~NewImageFile() {
    close_descriptor(fd);
    close_descriptor(folder);
}

int open_new_image_file(const char *path, NewImageFile &file) {
    file.path = path;
    if (file.path.empty()) {
        return ENOENT; // names no file, as open() takes it
    }
    struct stat status {};
    // Anything under the name, a link that leads nowhere included.
    if (lstat(path, &status) == 0) {
        return EEXIST;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        return errno;
    }
    std::string folder;
    split_path(file.path, folder, file.name);
    if (file.name.empty()) {
        return EISDIR;
    }
    file.folder = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (file.folder < 0 || fstat(file.folder, &status) != 0) {
        return errno;
    }
    file.folderDevice = status.st_dev;
    file.folderInode = status.st_ino;
    if (fstatat(file.folder, file.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
        return EEXIST;
    }
    if (errno != ENOENT) {
        return errno;
    }
    file.fd = openat(file.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, NEW_IMAGE_FILE_MODE);
    if (file.fd < 0) {
        return errno;
    }
    // The umask would take rights away from the mode that openat was given.
    return fchmod(file.fd, NEW_IMAGE_FILE_MODE) == 0 ? 0 : errno;
}

bool same_new_image_name(const NewImageFile &one, const NewImageFile &other) {
    return one.folderDevice == other.folderDevice && one.folderInode == other.folderInode &&
           one.name == other.name;
}

int write_new_image_file(NewImageFile &file, const uint8_t *bytes, size_t count) {
    while (count > 0) {
        const ssize_t written = write(file.fd, bytes, count);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            return errno;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
    }
    return 0;
}

int link_new_image_file(NewImageFile &file) {
    if (fsync(file.fd) != 0) {
        return errno;
    }
    if (const int error = link_unnamed_file(file); error != 0) {
        return error;
    }
    file.linked = true;
    sync_folder(file);
    return 0;
}

void unlink_new_image_file(NewImageFile &file) {
    if (file.linked && unlinkat(file.folder, file.name.c_str(), 0) == 0) {
        file.linked = false;
        sync_folder(file);
    }
}
