// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The checks of a run's four images before the board is touched: their
// sizes, and whether the engines can read each one to its end.
#ifndef SETZIRN_IMAGE_CHECKS_H
#define SETZIRN_IMAGE_CHECKS_H

#include "audit_record.h"
#include "zirn.h"

#include <cstdint>
#include <optional>

// What a check answers when it accepts all four images.
inline constexpr int IMAGES_ACCEPTED = -1;

// The size check of each image (bypassed for PELLAN), with its lines. A
// wrong size is a warning under -F (`force`); without it, the check prints
// "Abort." and answers the slot refused: the run must stop before anything
// on the board changes. IMAGES_ACCEPTED otherwise.
int check_image_sizes(uint32_t boardType, const ImagePaths &imagePaths, bool force);
// The images as the engines will open them (their snapshots): the first one
// that cannot be read to its end, or holds nothing, is refused with its
// line and "Abort.", and its slot answered. IMAGES_ACCEPTED otherwise.
int check_image_files(const ImagePaths &imagePaths);
// The images' SHA-256, taken from the snapshots that will be written or
// compared, against the digests the command line pinned them to (none: not
// pinned). The first image that differs is refused with its line and
// "Abort.", and its slot answered; -F lets none through. IMAGES_ACCEPTED
// otherwise.
int check_image_digests(const ImagePaths &imagePaths,
                        const std::optional<ImageDigests> &expectedDigests);

#endif // SETZIRN_IMAGE_CHECKS_H
