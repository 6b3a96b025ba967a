// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Verification: each slot's region of a board's configuration memory, read
// back through the engine's own read path and compared with the image that
// an update of the same four files would have written there.
//
// The regions follow the update's layout. KORVEL: back to back from address
// 0, each image taking the bytes that the engine programs of it (at most
// 200,000). LUNDRA: back to back from address 0, each image taking whole
// 32-bit words. PELLAN: each image at the start of its slot's EPCS device.
//
// Its text lines and its JSON member go through the output of the run, one
// function per kind of line.
#include "verification.h"

#include "board_lock.h"
#include "exit_codes.h"
#include "held_signals.h"
#include "image_checks.h"
#include "image_files.h"
#include "output.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// One block of reading between two looks at the stop flag and the progress.
// A multiple of the LUNDRA word and of the PELLAN 64-byte wait period, so
// that the blocks keep the engines' own rhythm.
constexpr size_t VERIFY_BLOCK_SIZE = 4096;
constexpr uint64_t LUNDRA_WORD_SIZE = 4;
static_assert(VERIFY_BLOCK_SIZE % LUNDRA_WORD_SIZE == 0 && VERIFY_BLOCK_SIZE % 64 == 0);

constexpr uint64_t round_up_to_word(uint64_t bytes) {
    return (bytes + LUNDRA_WORD_SIZE - 1) / LUNDRA_WORD_SIZE * LUNDRA_WORD_SIZE;
}

// The slot's region, opened for reading: KORVEL returns the flash to read
// mode, PELLAN selects the slot's device and enters read mode.
void begin_slot_read(const VerifiedBoard &board, uint8_t slot) {
    if (board.boardType == BOARD_TYPE_PELLAN) {
        i_PELLAN_beginEPCSRead(board.boardIndex, static_cast<uint8_t>(slot + 1));
    } else if (is_korvel(static_cast<int>(board.boardType))) {
        i_KORVEL_PrepareToReadFlash(i_KORVEL_GetBoardFileDescriptor(board.boardIndex),
                                    static_cast<int>(board.boardType));
    }
}

// PELLAN leaves read mode and the device, whatever ended the reading; the
// other engines end every read with their controller at rest.
int end_slot_read(const VerifiedBoard &board, bool complete) {
    if (board.boardType == BOARD_TYPE_PELLAN) {
        return i_PELLAN_endEPCSRead(board.boardIndex, complete);
    }
    return ZIRN_READ_OK;
}

// `count` bytes of the region that begins at `start`, `offset` bytes into it.
int read_block(const VerifiedBoard &board, uint64_t start, uint64_t offset, uint8_t *bytes,
               size_t count, size_t *failedAt) {
    if (board.boardType == BOARD_TYPE_PELLAN) {
        return i_PELLAN_readEPCSBytes(board.boardIndex, offset, bytes, count, failedAt);
    }
    const auto address = static_cast<uint32_t>(start + offset);
    if (board.boardType == BOARD_TYPE_LUNDRA) {
        return i_LUNDRA_readFlashBytes(board.boardIndex, board.masterVersion, address, bytes, count,
                                       failedAt);
    }
    uint32_t failedIndex = 0;
    const int result =
        i_KORVEL_ReadFlashBytes(i_KORVEL_GetBoardFileDescriptor(board.boardIndex), address, bytes,
                                static_cast<uint32_t>(count), &failedIndex);
    *failedAt = failedIndex;
    return result;
}

void compare_block(SlotVerification &slot, const std::vector<uint8_t> &image, uint64_t offset,
                   const uint8_t *found, size_t count) {
    for (size_t index = 0; index < count; ++index) {
        const uint8_t expected = image[offset + index];
        if (found[index] == expected) {
            continue;
        }
        if (!slot.firstDifference) {
            slot.firstDifference = offset + index;
            slot.expected = expected;
            slot.found = found[index];
        }
        ++slot.differingBytes;
    }
}

} // namespace

bool load_verification_image(const char *path, std::vector<uint8_t> &image,
                             SlotVerification &slot) {
    slot.path = path;
    const ScopedDescriptor file(open_image_file(path));
    if (file.fd < 0) {
        return false;
    }
    image.clear();
    std::array<uint8_t, VERIFY_BLOCK_SIZE> block{};
    for (;;) {
        const ssize_t count = read(file.fd, block.data(), block.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count < 0) {
            return false;
        }
        if (count == 0) {
            break;
        }
        image.insert(image.end(), block.begin(), block.begin() + count);
    }
    slot.bytes = image.size();
    return true;
}

void place_verified_slots(uint32_t boardType,
                          std::array<SlotVerification, ZIRN_MODULE_SLOTS> &slots) {
    uint64_t address = 0;
    for (SlotVerification &slot : slots) {
        slot.comparedBytes = slot.bytes;
        if (boardType == BOARD_TYPE_PELLAN) {
            slot.address = 0;
            continue;
        }
        slot.address = address;
        if (boardType == BOARD_TYPE_LUNDRA) {
            address += round_up_to_word(slot.bytes);
            continue;
        }
        slot.comparedBytes = std::min<uint64_t>(slot.bytes, KORVEL_IMAGE_READ_MAX);
        slot.cut = slot.comparedBytes < slot.bytes;
        address += slot.comparedBytes;
    }
}

int read_slot_region(const VerifiedBoard &board, uint8_t slot, uint64_t address, uint64_t length,
                     const volatile sig_atomic_t &stop, VerifyProgress progress,
                     const SlotBlockSink &sink, uint64_t *failedOffset) {
    if (stop != 0) {
        return VERIFY_STOPPED;
    }
    begin_slot_read(board, slot);
    std::array<uint8_t, VERIFY_BLOCK_SIZE> block{};
    uint64_t done = 0;
    while (done < length) {
        if (stop != 0) {
            end_slot_read(board, false);
            return VERIFY_STOPPED;
        }
        const auto count = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
        size_t failedAt = 0;
        const int read = read_block(board, address, done, block.data(), count, &failedAt);
        if (read != ZIRN_READ_OK) {
            end_slot_read(board, false);
            *failedOffset = done + failedAt;
            return read;
        }
        const bool more = sink(done, block.data(), count);
        done += count;
        if (progress != nullptr) {
            progress(slot, done, length);
        }
        if (!more) {
            break;
        }
    }
    if (const int ended = end_slot_read(board, true); ended != ZIRN_READ_OK) {
        *failedOffset = done;
        return ended;
    }
    return ZIRN_READ_OK;
}

int verify_slot(const VerifiedBoard &board, uint8_t slot, const std::vector<uint8_t> &image,
                SlotVerification &result, const volatile sig_atomic_t &stop,
                VerifyProgress progress, uint64_t *failedOffset) {
    // Identical only once every byte was read and compared.
    result.identical = false;
    result.firstDifference.reset();
    result.differingBytes = 0;
    const int read = read_slot_region(
        board, slot, result.address, result.comparedBytes, stop, progress,
        [&](uint64_t offset, const uint8_t *found, size_t count) {
            compare_block(result, image, offset, found, count);
            return true;
        },
        failedOffset);
    if (read != ZIRN_READ_OK) {
        return read;
    }
    result.identical = !result.firstDifference;
    return ZIRN_READ_OK;
}

// --- The verification run ------------------------------------------------------

namespace {

constexpr uint64_t PERCENT = 100;
constexpr uint64_t BYTES_PER_KIB = 1024;

// The line a progress display last drew, to be wiped before the next line.
size_t progressWidth = 0;
int64_t progressShown = -1;

void draw_progress(int width) {
    progressWidth = width > 1 ? static_cast<size_t>(width - 1) : 0;
    std::fflush(stdout);
}

} // namespace

void show_read_progress(uint8_t slot, uint64_t done, uint64_t total) {
    const auto percent = static_cast<int>(total == 0 ? PERCENT : done * PERCENT / total);
    if (percent == progressShown) {
        return;
    }
    progressShown = percent;
    draw_progress(std::printf("\rModule %d : reading %3d%%", slot, percent));
}

void show_read_amount(uint8_t slot, uint64_t done, uint64_t /*total*/) {
    const auto kib = static_cast<int64_t>(done / BYTES_PER_KIB);
    if (kib == progressShown) {
        return;
    }
    progressShown = kib;
    draw_progress(std::printf("\rModule %d : reading %lld KiB", slot, static_cast<long long>(kib)));
}

void clear_read_progress() {
    if (progressWidth > 0) {
        std::printf("\r%*s\r", static_cast<int>(progressWidth), "");
        progressWidth = 0;
    }
    progressShown = -1;
}

namespace {

void print_verify_header() {
    print_report("\nComparing the configuration memory with the images:\n");
}

// A KORVEL image longer than what an update programs is compared over the
// programmed bytes, and the line says so.
void print_compared_part(const SlotVerification &result) {
    if (result.cut) {
        print_report("; first %llu of %llu bytes compared",
                     static_cast<unsigned long long>(result.comparedBytes),
                     static_cast<unsigned long long>(result.bytes));
    }
}

void print_slot_verification(int slot, const SlotVerification &result) {
    clear_read_progress();
    print_report("Module %d : %s ", slot, result.path.c_str());
    if (result.identical) {
        print_report("identical");
    } else {
        const auto differing = static_cast<unsigned long long>(result.differingBytes);
        print_report("differs at 0x%08llX: expected 0x%02X, read 0x%02X (%llu %s)",
                     static_cast<unsigned long long>(result.firstDifference.value_or(0)),
                     result.expected, result.found, differing,
                     differing == 1 ? "byte differs" : "bytes differ");
    }
    print_compared_part(result);
    print_report("\n");
}

void print_read_failure(int slot, const SlotVerification &result, uint64_t offset, int readResult) {
    clear_read_progress();
    std::fflush(stdout);
    print_failure(stderr, "Module %d : cannot read the board at 0x%08llX of %s: %s\n", slot,
                  static_cast<unsigned long long>(offset), result.path.c_str(),
                  readResult == ZIRN_READ_TIMED_OUT ? "the memory controller stayed busy"
                                                    : "the driver refused a read request");
}

// The four images, read once for the comparison and the record. An image
// that cannot be read through (a read error after the checks) ends the run
// before the board is read.
bool load_verification_images(uint32_t boardType, const ImagePaths &imagePaths,
                              BoardVerification &verification,
                              std::array<std::vector<uint8_t>, ZIRN_MODULE_SLOTS> &images) {
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const char *path = imagePaths[slot].data();
        if (!load_verification_image(path, images[slot], verification.slots[slot])) {
            print_failure(stderr, "Module %zu : cannot read image file %s: %s\n", slot, path,
                          std::strerror(errno));
            print_failure(stdout, "Abort.\n");
            return false;
        }
    }
    place_verified_slots(boardType, verification.slots);
    return true;
}

// Reads and compares the slots in order, up to the first read that fails
// or a held signal.
void compare_slots(const VerifiedBoard &board, BoardVerification &verification,
                   const std::array<std::vector<uint8_t>, ZIRN_MODULE_SLOTS> &images) {
    // The progress is for an operator at a terminal; a JSON run's standard
    // output is its document alone.
    const VerifyProgress progress =
        !json_output() && isatty(STDOUT_FILENO) != 0 ? show_read_progress : nullptr;
    print_verify_header();
    for (uint8_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        SlotVerification &result = verification.slots[slot];
        uint64_t failedOffset = 0;
        const int read =
            verify_slot(board, slot, images[slot], result, held_signal(), progress, &failedOffset);
        if (read == VERIFY_STOPPED) {
            clear_read_progress();
            verification.signal = held_signal();
            return;
        }
        if (read != ZIRN_READ_OK) {
            print_read_failure(slot, result, failedOffset, read);
            verification.failedSlot = slot;
            verification.failedOffset = failedOffset;
            verification.readResult = read;
            verification.exitCode = EXIT_UPDATE_FAILED;
            return;
        }
        print_slot_verification(slot, result);
        ++verification.slotsCompared;
        if (!result.identical) {
            verification.exitCode = EXIT_VERIFY_DIFFERS;
        }
    }
}

std::string sha256_text(const std::array<uint8_t, AUDIT_SHA256_SIZE> &digest) {
    std::string text;
    for (const uint8_t byte : digest) {
        std::array<char, 3> pair{};
        std::snprintf(pair.data(), pair.size(), "%02x", byte);
        text += pair.data();
    }
    return text;
}

// One compared slot as a JSON run tells it.
JsonDocument slot_verification_json(unsigned slot, const SlotVerification &result) {
    JsonDocument compared;
    compared["slot"] = slot;
    compared["path"] = result.path;
    compared["bytes"] = result.bytes;
    compared["sha256"] = result.sha256 ? JsonDocument(sha256_text(*result.sha256)) : nullptr;
    compared["identical"] = result.identical;
    if (result.cut) {
        compared["compared_bytes"] = result.comparedBytes;
    }
    compared["first_difference"] =
        result.firstDifference ? JsonDocument(*result.firstDifference) : nullptr;
    compared["expected"] = result.identical ? JsonDocument(nullptr) : JsonDocument(result.expected);
    compared["found"] = result.identical ? JsonDocument(nullptr) : JsonDocument(result.found);
    compared["differing_bytes"] = result.differingBytes;
    return compared;
}

// The verify member: the slots compared to their end, in order, and where
// the reading failed when it did; the board is identical only when all four
// were compared and none differs.
JsonDocument verification_json(const BoardVerification &verification,
                               const RecordLookup &unfinished) {
    JsonDocument slots = JsonDocument::array();
    for (int slot = 0; slot < verification.slotsCompared; ++slot) {
        slots.push_back(slot_verification_json(static_cast<unsigned>(slot),
                                               verification.slots[static_cast<size_t>(slot)]));
    }
    JsonDocument verify;
    verify["identical"] = verification.exitCode == EXIT_DONE &&
                          verification.slotsCompared == static_cast<int>(ZIRN_MODULE_SLOTS);
    verify["slots"] = std::move(slots);
    if (verification.failedSlot != VERIFY_NO_SLOT) {
        verify["read_failure"] = {{"slot", verification.failedSlot},
                                  {"offset", verification.failedOffset}};
    }
    verify["unfinished_update"] = unfinished_update_json(unfinished);
    return verify;
}

std::string_view verification_result(const BoardVerification &verification) {
    if (verification.unfinishedUpdate) {
        return AUDIT_RESULT_UNFINISHED;
    }
    switch (verification.exitCode) {
    case EXIT_DONE:
        return AUDIT_RESULT_IDENTICAL;
    case EXIT_VERIFY_DIFFERS:
        return AUDIT_RESULT_DIFFERS;
    default:
        return AUDIT_RESULT_FAILED;
    }
}

// Identical memory is not yet a board that runs its images: an update that
// wrote them and never reached its reload leaves the FPGAs on the earlier
// modules, to switch at the next power cycle.
void judge_unfinished_update(uint8_t boardIndex, const RecordLookup &unfinished,
                             BoardVerification &verification) {
    if (!unfinished.counts() || verification.signal != 0 ||
        verification.slotsCompared != static_cast<int>(ZIRN_MODULE_SLOTS)) {
        return;
    }
    print_report("%s", unfinished_update_notice(boardIndex, unfinished).c_str());
    if (verification.exitCode == EXIT_DONE) {
        verification.unfinishedUpdate = true;
        verification.exitCode = EXIT_VERIFY_DIFFERS;
    }
}

// The board member's record, and the line of a stale one. A run that ends
// before the lock shows what it finds then; only its verdict waits for the
// lock.
void show_unfinished_update(const VerifiedBoard &board, const RecordLookup &unfinished) {
    if (json_output() && json_document().contains("board")) {
        json_document()["board"]["unfinished_update"] = unfinished_update_json(unfinished);
    }
    if (unfinished.state == RecordState::Stale) {
        print_diagnostic(
            LineKind::Warning, stderr, PLAIN_LINE, "%s",
            stale_update_notice(board.boardIndex, unfinished, board.boardType).c_str());
    }
}

} // namespace

int run_verify(const VerifiedBoard &board, const ImagePaths &imagePaths, bool force,
               const std::optional<ImageDigests> &expectedDigests,
               const std::optional<ImageSources> &sources) {
    // Before the signals are held: the user's name may come from a slow
    // directory service.
    audit_identify_caller();
    // The images compared, their digests and the checks all read the one
    // snapshot of each file, as an update's do.
    const ScopedImageSnapshots snapshots(imagePaths);
    if (check_image_sizes(board.boardType, imagePaths, force) != IMAGES_ACCEPTED ||
        check_image_files(imagePaths) != IMAGES_ACCEPTED ||
        check_image_digests(imagePaths, expectedDigests) != IMAGES_ACCEPTED) {
        show_unfinished_update(board, find_unfinished_update(board.boardIndex, board.boardType));
        return EXIT_IMAGE_SIZE;
    }
    BoardVerification verification;
    std::array<std::vector<uint8_t>, ZIRN_MODULE_SLOTS> images;
    if (!load_verification_images(board.boardType, imagePaths, verification, images)) {
        show_unfinished_update(board, find_unfinished_update(board.boardIndex, board.boardType));
        return EXIT_IMAGE_SIZE;
    }
    // A read is a sequence of requests (an address, then the data; PELLAN's
    // data register moves on with every access): two runs on one board
    // would spoil each other's reads, or an update's writes.
    if (!take_board_for_reading(board.boardIndex, "verifying")) {
        show_unfinished_update(board, find_unfinished_update(board.boardIndex, board.boardType));
        return EXIT_BOARD_BUSY;
    }
    // Read only now that no update can begin: one that started before the
    // lock has written its record before it touched the board.
    const RecordLookup unfinished = find_unfinished_update(board.boardIndex, board.boardType);
    show_unfinished_update(board, unfinished);
    // Read whole while the signals can still end the run.
    AuditImages digests = audit_digest_images(board.boardType, imagePaths);
    add_audit_sources(digests, sources);
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        verification.slots[slot].sha256 = digests[slot].sha256;
    }
    // A signal stops the reading between two blocks, with the memory's
    // controller at rest; the process then ends by it.
    hold_termination_signals(board.boardIndex, false);
    compare_slots(board, verification, images);
    judge_unfinished_update(board.boardIndex, unfinished, verification);
    if (json_output()) {
        json_document()["verify"] = verification_json(verification, unfinished);
    }
    const std::string_view endingSignal = stop_holding_signals();
    if (verification.signal == 0) {
        audit_verification(board.boardIndex, board.boardType, digests,
                           verification_result(verification), verification.exitCode, endingSignal);
    }
    release_held_signals();
    return verification.exitCode;
}
