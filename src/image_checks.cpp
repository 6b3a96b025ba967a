// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The checks of a run's images, before the board is touched.
#include "image_checks.h"

#include "image_files.h"
#include "output.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// What a file that is not a regular one is, for the refusal line.
const char *special_file_kind(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a directory";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    return "a special file";
}

// A regular file whose snapshot cannot stand for it, or that holds nothing:
// an empty image would leave its slot erased and report it updated.
bool check_image_snapshot(int slot, const char *path, off_t size) {
    const ImageSnapshotStatus snapshot = image_snapshot_status(path);
    switch (snapshot.state) {
    case ImageSnapshotState::TooLarge:
        print_failure(stderr,
                      "Module %d : image file %s is %llu bytes, more than the %llu bytes an image "
                      "may have\n",
                      slot, path, static_cast<unsigned long long>(snapshot.size),
                      static_cast<unsigned long long>(IMAGE_SIZE_MAX));
        return false;
    case ImageSnapshotState::ReadFailed:
        print_failure(stderr, "Module %d : cannot read image file %s: %s\n", slot, path,
                      std::strerror(snapshot.error));
        return false;
    case ImageSnapshotState::StatFailed:
        print_failure(stderr, "Module %d : cannot examine image file %s: %s\n", slot, path,
                      std::strerror(snapshot.error));
        return false;
    case ImageSnapshotState::None:
    case ImageSnapshotState::Copied:
    case ImageSnapshotState::OpenFailed:
    case ImageSnapshotState::NotRegular:
        break;
    }
    if (size == 0) {
        print_failure(stderr, "Module %d : image file %s is empty\n", slot, path);
        return false;
    }
    return true;
}

// An image the engines cannot read to its end (gone, unreadable, a FIFO
// that reads as empty, a device that never ends, a file too large to be an
// image) must be found before the erase, or the board loses its
// configuration for nothing. Opened the way the engines open it: its
// snapshot, or the file as the snapshot found it.
bool check_image_file(int slot, const char *path) {
    const ScopedDescriptor file(open_image_file(path));
    if (file.fd < 0) {
        print_failure(stderr, "Module %d : cannot open image file %s: %s\n", slot, path,
                      std::strerror(errno));
        return false;
    }
    struct stat status {};
    if (fstat(file.fd, &status) != 0) {
        print_failure(stderr, "Module %d : cannot examine image file %s: %s\n", slot, path,
                      std::strerror(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        print_failure(stderr, "Module %d : image file %s is %s, not a regular file\n", slot, path,
                      special_file_kind(status.st_mode));
        return false;
    }
    return check_image_snapshot(slot, path, status.st_size);
}

// The two sizes behind a size warning, on standard error, so that an image
// built for another board type shows at once; of the same kind as the
// warning, so that a refusal's JSON error carries them too. Nothing when the
// size cannot be read (the size check has said why), nor for what is not a
// file, whose size says nothing (a directory).
void print_image_sizes(LineKind kind, uint32_t boardType, const char *path) {
    const ScopedDescriptor file(open_image_file(path));
    struct stat status {};
    if (boardType >= ZIRN_BOARD_TYPE_COUNT || file.fd < 0 || fstat(file.fd, &status) != 0 ||
        !S_ISREG(status.st_mode)) {
        return;
    }
    std::fflush(stdout); // the warning and its colour's end come first on a terminal
    print_diagnostic(kind, stderr, PLAIN_LINE, "%s has %lld bytes; a %s image has %u\n", path,
                     static_cast<long long>(status.st_size),
                     std::string(board_type_name(boardType)).c_str(),
                     static_cast<unsigned>(uiDefaultRbfFileSize[boardType]));
}

// An image pinned to a digest is the one meant only when its snapshot, the
// bytes that reach the board, has that digest: a copy replaced or damaged
// after the digest was taken must not be written.
bool check_image_digest(int slot, const char *path, const AuditDigest &expected) {
    const AuditImage image = audit_digest_image(path);
    if (!image.sha256) {
        print_failure(stderr, "Module %d : cannot read image file %s: %s\n", slot, path,
                      std::strerror(errno));
        return false;
    }
    if (*image.sha256 != expected) {
        print_failure(stderr, "Module %d : image file %s has SHA-256 %s, not the expected %s\n",
                      slot, path, sha256_hex(*image.sha256).c_str(), sha256_hex(expected).c_str());
        return false;
    }
    return true;
}

} // namespace

int check_image_sizes(uint32_t boardType, const ImagePaths &imagePaths, bool force) {
    for (int slot = 0; slot < static_cast<int>(ZIRN_MODULE_SLOTS); ++slot) {
        const char *path = imagePaths[static_cast<size_t>(slot)].data();
        if (boardType == BOARD_TYPE_PELLAN) {
            print_report("Module %d : RBF size check bypassed for PELLANasKORVEL (%s)\n", slot,
                         path);
            continue;
        }
        if (i_KORVEL_CheckRBFFileSize(static_cast<int32_t>(boardType), path) == 0) {
            continue;
        }
        const LineKind kind = force ? LineKind::Warning : LineKind::Failure;
        print_diagnostic(kind, stdout, YELLOW_LINE,
                         "Module %d : RBF file %s does not have the expected size.\n", slot, path);
        print_image_sizes(kind, boardType, path);
        if (!force) {
            print_failure(stdout, "Abort.\n");
            return slot;
        }
    }
    return IMAGES_ACCEPTED;
}

int check_image_files(const ImagePaths &imagePaths) {
    for (int slot = 0; slot < static_cast<int>(ZIRN_MODULE_SLOTS); ++slot) {
        const char *path = imagePaths[static_cast<size_t>(slot)].data();
        if (!check_image_file(slot, path)) {
            print_failure(stdout, "Abort.\n");
            return slot;
        }
    }
    return IMAGES_ACCEPTED;
}

int check_image_digests(const ImagePaths &imagePaths,
                        const std::optional<ImageDigests> &expectedDigests) {
    if (!expectedDigests) {
        return IMAGES_ACCEPTED;
    }
    for (int slot = 0; slot < static_cast<int>(ZIRN_MODULE_SLOTS); ++slot) {
        const auto index = static_cast<size_t>(slot);
        if (!check_image_digest(slot, imagePaths[index].data(), (*expectedDigests)[index])) {
            print_failure(stdout, "Abort.\n");
            return slot;
        }
    }
    return IMAGES_ACCEPTED;
}
