// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The image files that a read of a board creates. Each is written as an
// unnamed file in its target folder (O_TMPFILE), given mode 0644 whatever
// the umask, synced, and only then linked to its name, which a link never
// replaces: a kill or a power cut leaves no half-written image under a
// name, and no run overwrites a file that was there before it.
#ifndef SETZIRN_NEW_IMAGE_FILES_H
#define SETZIRN_NEW_IMAGE_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>

// The mode of a read image: the owner writes it, everyone reads it, as an
// image copied to a share should be.
inline constexpr mode_t NEW_IMAGE_FILE_MODE = 0644;

// One file to create: its folder and name, and the unnamed file that takes
// its bytes. The descriptors are closed with it, however the run ends; an
// unnamed file that was never linked vanishes with its descriptor.
struct NewImageFile {
    std::string path; // as given
    std::string name; // within the folder
    int folder = -1;  // the target folder (O_PATH)
    int fd = -1;      // the unnamed file
    dev_t folderDevice = 0;
    ino_t folderInode = 0;
    bool linked = false;

    NewImageFile() = default;
    ~NewImageFile();
    NewImageFile(const NewImageFile &) = delete;
    NewImageFile &operator=(const NewImageFile &) = delete;
};

// Opens the unnamed file of `path` in its folder. 0, or the errno of what
// makes the name unusable: EEXIST when anything stands under it (a file, a
// folder, a link, a dangling one too), EISDIR for a name that ends with a
// slash, or why the folder cannot take a file (ENOENT, EACCES, EROFS,
// EOPNOTSUPP for a file system without unnamed files, ...).
int open_new_image_file(const char *path, NewImageFile &file);

// Whether two files would get the same name.
bool same_new_image_name(const NewImageFile &one, const NewImageFile &other);

// Appends `count` bytes to the unnamed file; 0 or the errno.
int write_new_image_file(NewImageFile &file, const uint8_t *bytes, size_t count);

// Syncs the unnamed file, links it to its name and syncs the folder. 0, or
// the errno: EEXIST when the name appeared since it was opened.
int link_new_image_file(NewImageFile &file);

// Removes the name that link_new_image_file gave the file, if it did.
void unlink_new_image_file(NewImageFile &file);

#endif // SETZIRN_NEW_IMAGE_FILES_H
