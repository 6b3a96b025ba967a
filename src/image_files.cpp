// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Image files: the snapshots of an update's images, and the opening of an
// image through its snapshot.
#include "image_files.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// One image of the update, as its one read found it.
struct ImageSnapshot {
    std::string path;                          // as the command line gave it
    int file = -1;                             // the file as opened, when it was not copied
    std::optional<std::vector<uint8_t>> bytes; // the copy: Copied only
    ImageSnapshotStatus status;
};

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
