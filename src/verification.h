// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Verification: a board's configuration memory compared, slot by slot, with
// the four images that an update would have written, at the places where it
// would have written them. Nothing reaches the board but the requests of the
// engines' read paths.
#ifndef SETZIRN_VERIFICATION_H
#define SETZIRN_VERIFICATION_H

#include "audit_record.h"
#include "unfinished_update.h"
#include "zirn.h"

#include <array>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// One slot's image and what its region of the memory holds.
struct SlotVerification {
    std::string path; // as given on the command line
    uint64_t bytes = 0;
    std::optional<AuditDigest> sha256; // as the audit record gives it
    // Where the region begins: a byte address of the board's memory (KORVEL,
    // LUNDRA), or of the slot's own EPCS device (PELLAN).
    uint64_t address = 0;
    uint64_t comparedBytes = 0;              // the bytes an update programs of the image
    bool cut = false;                        // fewer than the image's bytes (KORVEL, above 200,000)
    bool identical = false;                  // every compared byte is the image's
    std::optional<uint64_t> firstDifference; // offset within the image
    uint8_t expected = 0;                    // the image's byte there
    uint8_t found = 0;                       // the memory's byte there
    uint64_t differingBytes = 0;
};

// The outcome of a verification. A read that failed names its slot and the
// offset within the slot's image where it failed; the slots after it were
// not read.
inline constexpr int VERIFY_NO_SLOT = -1;
struct BoardVerification {
    std::array<SlotVerification, ZIRN_MODULE_SLOTS> slots{};
    int slotsCompared = 0; // the slots read and compared to their end
    int exitCode = 0;
    int failedSlot = VERIFY_NO_SLOT;
    uint64_t failedOffset = 0;
    int readResult = ZIRN_READ_OK; // why it failed: ZIRN_READ_REFUSED or ZIRN_READ_TIMED_OUT
    int signal = 0;                // the held signal that stopped the reading
    // Every slot compared, but an update of the board did not reach its
    // reload: the FPGAs may still run the earlier modules.
    bool unfinishedUpdate = false;
};

// Shows how far one slot's reading has got: bytes done of the total.
using VerifyProgress = void (*)(uint8_t slot, uint64_t done, uint64_t total);
// A reading that a held signal stopped.
inline constexpr int VERIFY_STOPPED = -100;

// What the engines need to read a board.
struct VerifiedBoard {
    uint8_t boardIndex;
    uint32_t boardType;
    int32_t masterVersion; // LUNDRA: the register layout
};

// Reads an image whole (its snapshot, during a run), for the comparison;
// false (errno set) when it cannot be read through.
bool load_verification_image(const char *path, std::vector<uint8_t> &image, SlotVerification &slot);

// Places the four images where an update of the same files puts them, and
// how much of each it programs.
void place_verified_slots(uint32_t boardType,
                          std::array<SlotVerification, ZIRN_MODULE_SLOTS> &slots);

// Takes each block of a slot's region as it is read: its offset within the
// region and its bytes. Answers false to end the reading after it.
using SlotBlockSink = std::function<bool(uint64_t offset, const uint8_t *bytes, size_t count)>;

// Reads `length` bytes of slot `slot`'s region from `address` on (KORVEL,
// LUNDRA: a byte address of the memory; PELLAN: the slot's own device,
// from its first byte) through its engine's read path, in blocks, handing
// each to `sink`. Between two blocks the reading stops when `stop` is set;
// the controller is then left as the read found it. ZIRN_READ_OK when the
// region was read to its end or to the block after which `sink` ended it,
// VERIFY_STOPPED, or the failed read's result with the offset in
// `failedOffset`.
int read_slot_region(const VerifiedBoard &board, uint8_t slot, uint64_t address, uint64_t length,
                     const volatile sig_atomic_t &stop, VerifyProgress progress,
                     const SlotBlockSink &sink, uint64_t *failedOffset);

// On a terminal: how far the reading of a slot has got, redrawn in place,
// as a share of its length or, where the length is only a bound, in KiB;
// and the line wiped before the next one.
void show_read_progress(uint8_t slot, uint64_t done, uint64_t total);
void show_read_amount(uint8_t slot, uint64_t done, uint64_t total);
void clear_read_progress();

// Reads one slot's region and compares it with the image. Between two
// blocks the reading stops when `stop` is set (a held termination signal);
// the controller is then left as the read found it. ZIRN_READ_OK when the
// slot was compared to its end, VERIFY_STOPPED, or the failed read's
// result with the offset in `failedOffset`.
int verify_slot(const VerifiedBoard &board, uint8_t slot, const std::vector<uint8_t> &image,
                SlotVerification &result, const volatile sig_atomic_t &stop,
                VerifyProgress progress, uint64_t *failedOffset);

// The verification of a selected board against the images of the command
// line (`force`: -F, a wrong size is a warning): the checks of an update,
// the board's lock, the reading with its lines or its JSON member, and the
// verify record. `expectedDigests` (--sha256) pins the images; none when
// not given. The board's unfinished-update record is read once the lock is
// held. `sources` (--source) labels the images in the record; none when not
// given. Answers the tool's exit code.
int run_verify(const VerifiedBoard &board, const ImagePaths &imagePaths, bool force,
               const std::optional<ImageDigests> &expectedDigests,
               const std::optional<ImageSources> &sources = std::nullopt);

#endif // SETZIRN_VERIFICATION_H
