// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Image files: the one read of each image of a run (its snapshot), and the
// opening of an image the way the engines and the checks read it.
#ifndef SETZIRN_IMAGE_FILES_H
#define SETZIRN_IMAGE_FILES_H

#include "zirn.h"

#include <cstdint>
#include <cstdio>

// Opens an image file for reading, as a descriptor or a stdio stream (-1 or
// nullptr with errno set). Neither the open nor the reads wait: a FIFO named
// by mistake must not hold the run, with the board already erased, until
// some writer comes. A regular file reads as usual. A path with a snapshot
// (below) opens its snapshot instead: each open a descriptor of its own,
// reading from the first byte.
int open_image_file(const char *path);
FILE *open_image_stream(const char *path);

// Image snapshots. An update reads each image file once, before the board
// is touched, into a private copy; the size check, the check of the files,
// the digest and the engines then all open that copy through the path. A
// file rewritten by a build job or swapped on a share while the board is
// being written never reaches the board unchecked.
//
// The largest image taken: the largest EPCS configuration device holds
// 16 MiB, and no board keeps more than that for one module. Anything much
// larger is not an image, and a copy of it would only fill the memory.
inline constexpr uint64_t IMAGE_SIZE_MAX = 64ULL * 1024 * 1024;

// An image is read in blocks of this size, for its snapshot and its digest.
inline constexpr size_t IMAGE_READ_BLOCK_SIZE = 16384;

// What the one read of an image found.
enum class ImageSnapshotState : uint8_t {
    None,       // no snapshot of the path: opens go to the file itself
    Copied,     // a regular file read whole: opens read the copy
    OpenFailed, // opens fail with the same error
    StatFailed, // its status could not be read; opens meet the file as it was opened
    NotRegular, // a directory, FIFO, device...: opens meet it as it was opened, unread
    TooLarge,   // more than IMAGE_SIZE_MAX bytes (or grew past it while read)
    ReadFailed, // a read of the file failed
};

struct ImageSnapshotStatus {
    ImageSnapshotState state = ImageSnapshotState::None;
    uint64_t size = 0; // TooLarge: the file's size
    int error = 0;     // OpenFailed, StatFailed, ReadFailed: the error number
};

// Takes the snapshots of an update's images (a path named twice is read
// once), in place of any earlier ones. Prints nothing: what went wrong is
// told by the checks that open the images.
void take_image_snapshots(const ImagePaths &imagePaths);
// Drops every snapshot; opens go to the files again.
void release_image_snapshots();
ImageSnapshotStatus image_snapshot_status(const char *path);

// The snapshots of one update, released when it ends, however it ends.
struct ScopedImageSnapshots {
    explicit ScopedImageSnapshots(const ImagePaths &imagePaths) {
        take_image_snapshots(imagePaths);
    }
    ~ScopedImageSnapshots() { release_image_snapshots(); }
    ScopedImageSnapshots(const ScopedImageSnapshots &) = delete;
    ScopedImageSnapshots &operator=(const ScopedImageSnapshots &) = delete;
};

#endif // SETZIRN_IMAGE_FILES_H
