// The checks of a run's four images before the board is touched: their
// sizes, and whether the engines can read each one to its end.
#ifndef SETZIRN_IMAGE_CHECKS_H
#define SETZIRN_IMAGE_CHECKS_H

#include "zirn.h"

#include <cstdint>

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

#endif // SETZIRN_IMAGE_CHECKS_H
