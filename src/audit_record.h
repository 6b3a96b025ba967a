// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Audit records of updates and verifications: their fields, the quoting of
// a value, the caller's identity and the digests of the images.
#ifndef SETZIRN_AUDIT_RECORD_H
#define SETZIRN_AUDIT_RECORD_H

#include "zirn.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Audit records. Every update attempt leaves its trace in the system log
// (ident "setzirn", facility user): a `start` record once the images are
// checked and the board is taken, an `end` record with the outcome, or a
// `refused` record when the update stops before the board is touched. Each
// record is one line of key=value fields; a value that is not a plain word
// (a path with a space, a quote, a non-ASCII byte...) is quoted and escaped
// as a C string literal, space and '=' included (as octal escapes), so that
// every " key=" of a record starts a field of its own.
// ---------------------------------------------------------------------------

enum class AuditEvent : uint8_t { Start, End, Refused, Verify, Read };

inline constexpr size_t AUDIT_SHA256_SIZE = 32;

// No slot: an end without a failed slot, a refusal that is not about an image.
inline constexpr int AUDIT_NO_SLOT = -1;

using AuditDigest = std::array<uint8_t, AUDIT_SHA256_SIZE>;
// One digest per slot, in slot order.
using ImageDigests = std::array<AuditDigest, ZIRN_MODULE_SLOTS>;

// One image as the start record tells it: where it was read from, how many
// bytes were read and their digest (absent when the file could not be read
// through). Of an image longer than what its engine programs (the KORVEL
// engine takes the first KORVEL_IMAGE_READ_MAX bytes), also the length and
// digest of the part programmed.
struct AuditImage {
    std::string path;
    uint64_t bytes = 0;
    std::optional<AuditDigest> sha256;
    std::optional<uint64_t> programmedBytes{};
    std::optional<AuditDigest> programmedSha256{};
    // What the caller calls the image (--source): a label that nothing
    // checks, written beside the path that was read and never in its place;
    // none when not given.
    std::optional<std::string> source{};
};
using AuditImages = std::array<AuditImage, ZIRN_MODULE_SLOTS>;
// The --source labels of the four images, in slot order.
using ImageSources = std::array<std::string, ZIRN_MODULE_SLOTS>;

// What an update measured, as the end record gives it: "erase_ms=5012",
// in the order they are added.
using AuditFigures = std::vector<std::pair<std::string, std::string>>;

// What one record says. Fields that do not belong to the event are not
// written; an id list that could not be read is written as "-".
struct AuditRecord {
    AuditEvent event = AuditEvent::Start;
    uint8_t boardIndex = 0;
    uint32_t boardType = 0;
    std::string user; // empty: the uid has no name
    uint32_t uid = 0;
    std::optional<uint32_t> loginUid; // none: no login session
    std::string_view version;         // start, verify, read: the tool's own
    std::optional<ModuleIds> before;  // start
    AuditImages images{};             // start, verify; read: the files written
    int exitCode = 0;                 // end, refused, verify, read
    std::string_view result;          // verify
    int failedSlot = AUDIT_NO_SLOT;   // end, read: the slot that failed
    std::optional<ModuleIds> after;   // end without a failed slot
    std::string_view signal;          // end, verify, read: the held signal that ends it
    std::string_view reason;          // refused; end: a failure without a failed slot
    int refusedSlot = AUDIT_NO_SLOT;  // refused: the image refused
    std::string refusedPath;
    std::optional<std::string> refusedSource; // refused: the refused image's label
    AuditFigures figures; // end: what the update measured, after every other field
};

// Results of a verification.
inline constexpr std::string_view AUDIT_RESULT_IDENTICAL = "identical";
inline constexpr std::string_view AUDIT_RESULT_DIFFERS = "differs";
inline constexpr std::string_view AUDIT_RESULT_FAILED = "failed";
// Every slot identical, but an update of the board did not reach its reload.
inline constexpr std::string_view AUDIT_RESULT_UNFINISHED = "unfinished";

// Reasons of a refused update.
inline constexpr std::string_view AUDIT_REASON_IMAGE_SIZE = "image_size";
inline constexpr std::string_view AUDIT_REASON_IMAGE_UNUSABLE = "image_unusable";
inline constexpr std::string_view AUDIT_REASON_IMAGE_DIGEST = "image_digest_mismatch";
inline constexpr std::string_view AUDIT_REASON_BOARD_BUSY = "board_busy";
inline constexpr std::string_view AUDIT_REASON_STATE_UNWRITABLE = "state_unwritable";
// Of an update that failed without a failed slot: the driver refused the
// reload request.
inline constexpr std::string_view AUDIT_REASON_RELOAD_REFUSED = "reload_refused";

// The record's line, without a line end.
std::string format_audit_record(const AuditRecord &record);
// A value as the records write it: bare when it is a plain word, else a
// quoted C string.
std::string audit_quote(std::string_view value);

// A digest in lower-case hexadecimal, as the records write it.
std::string sha256_hex(const AuditDigest &digest);
// A digest written as 64 hexadecimal digits, of either case; none for
// anything else.
std::optional<AuditDigest> parse_sha256_hex(std::string_view text);

// Reads an image through once and digests it, and of an image longer than
// `programmedBytes` also those first bytes. Only a regular file is read (a
// FIFO would lose to this read the bytes the engine needs); anything else,
// or a read error, leaves the digest out.
AuditImage audit_digest_image(const char *path,
                              std::optional<uint64_t> programmedBytes = std::nullopt);
// The four images of an update, as the board type's engine programs them.
// Reads up to four whole images: done before the termination signals are
// held.
AuditImages audit_digest_images(uint32_t boardType, const ImagePaths &imagePaths);
// Puts each image's --source label beside it; nothing when none were given.
void add_audit_sources(AuditImages &images, const std::optional<ImageSources> &sources);

// Looks up who runs the update (the name of the real user id, the login
// user id) for the records that follow. A name-service lookup may take long
// (a directory server that does not answer): it is done once, before the
// update holds its signals; a record made before it looks the caller up
// itself.
void audit_identify_caller();

// Who runs the update: the name of the real user id, which the caller
// cannot set the way it sets LOGNAME or USER (under sudo this is root), and
// the login user id, which tells who logged in.
struct AuditCaller {
    std::string user; // empty: the uid has no name
    uint32_t uid = 0;
    std::optional<uint32_t> loginUid;
};
const AuditCaller &audit_caller();

// The records of an update. None of them prints, fails or stops the run:
// with no system logger listening, or one that does not take the record
// within a short, bounded wait, the record is dropped. `modulesBefore` and
// `modulesAfter` are the ids as the reports read them, none when that read
// failed; `endingSignal` names the held signal that ends the process after
// the update ("HUP"), empty when none does.
void audit_update_start(uint8_t boardIndex, uint32_t boardType,
                        const std::optional<ModuleIds> &modulesBefore, const AuditImages &images);
void audit_update_end(uint8_t boardIndex, uint32_t boardType, int exitCode, int failedSlot,
                      const std::optional<ModuleIds> &modulesAfter, std::string_view endingSignal,
                      const AuditFigures &figures, std::string_view reason = {});
void audit_update_refused(uint8_t boardIndex, uint32_t boardType, int exitCode,
                          std::string_view reason, int slot, const char *path,
                          const std::optional<std::string> &source = std::nullopt);

// The record of a verification that read the board to its end or to a
// read that failed: the version and the images as the start record of an
// update of them gives them, its result and the exit code, and the held
// signal that then ends the process, if one came after the reading.
void audit_verification(uint8_t boardIndex, uint32_t boardType, const AuditImages &images,
                        std::string_view result, int exitCode, std::string_view endingSignal);

// The record of a read of a board into files that read the board to its
// end or to a read that failed: each file's path (made absolute), its size
// and SHA-256 (none for a slot not read to its end), the exit code, the
// slot whose read failed (AUDIT_NO_SLOT when none did) and the held signal
// that then ends the process.
void audit_read(uint8_t boardIndex, uint32_t boardType, const AuditImages &files, int exitCode,
                int failedSlot, std::string_view endingSignal);

#endif // SETZIRN_AUDIT_RECORD_H
