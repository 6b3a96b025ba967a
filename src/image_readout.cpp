// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Reading a board's images out: the plan of the four slots' places and
// lengths, the reading of each through the verification's read path into a
// new file, and the run with its lines, its JSON member and its record.
#include "image_readout.h"

#include "audit_record.h"
#include "board_lock.h"
#include "exit_codes.h"
#include "held_signals.h"
#include "new_image_files.h"
#include "output.h"
#include "state_folder.h"
#include "unfinished_update.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sha2.h>
#include <unistd.h>

namespace {

// --- The plan ---------------------------------------------------------------------

// What an update of this board type programs of an image of `bytes`, where
// an entry written before the history recorded it does not say.
uint64_t programmed_bytes(uint32_t boardType, const HistorySlot &slot) {
    if (slot.programmedBytes) {
        return *slot.programmedBytes;
    }
    return is_korvel(static_cast<int>(boardType))
               ? std::min<uint64_t>(slot.bytes, KORVEL_IMAGE_READ_MAX)
               : slot.bytes;
}

std::string programmed_sha256(const HistorySlot &slot, uint64_t programmed) {
    if (!slot.programmedSha256.empty()) {
        return slot.programmedSha256;
    }
    return programmed == slot.bytes ? slot.sha256 : std::string();
}

// The regions follow the update's layout, as a verification finds them.
void place_read_slots(uint32_t boardType, std::array<SlotReadPlan, ZIRN_MODULE_SLOTS> &slots) {
    std::array<SlotVerification, ZIRN_MODULE_SLOTS> places{};
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        places[slot].bytes = slots[slot].bytes;
    }
    place_verified_slots(boardType, places);
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        slots[slot].address = places[slot].address;
        slots[slot].bytes = places[slot].comparedBytes;
    }
}

// --- One slot's reading -----------------------------------------------------------

using Sha256 = SHA2_CTX;

// A slot's bytes on their way into its file and its digest. Of an erased
// end, the erased bytes after the last one that is not are held back until
// a byte that is not erased follows them: the file ends before them.
struct SlotOutput {
    NewImageFile &file;
    Sha256 digest{};
    uint64_t written = 0;
    int writeError = 0;
};

void put_bytes(SlotOutput &output, const uint8_t *bytes, size_t count) {
    if (output.writeError != 0 || count == 0) {
        return;
    }
    SHA256Update(&output.digest, bytes, count);
    output.writeError = write_new_image_file(output.file, bytes, count);
    output.written += count;
}

void put_erased_bytes(SlotOutput &output, uint64_t count) {
    static const std::array<uint8_t, EPCS_SECTOR_SIZE> erased = [] {
        std::array<uint8_t, EPCS_SECTOR_SIZE> bytes{};
        bytes.fill(ERASED_BYTE);
        return bytes;
    }();
    while (count > 0) {
        const auto part = static_cast<size_t>(std::min<uint64_t>(count, erased.size()));
        put_bytes(output, erased.data(), part);
        count -= part;
    }
}

// The bytes of a block up to the end the search has found so far.
void put_up_to_erased_end(SlotOutput &output, const ErasedEndSearch &search, uint64_t offset,
                          const uint8_t *bytes) {
    if (search.length <= output.written) {
        return;
    }
    if (output.written < offset) {
        put_erased_bytes(output, offset - output.written);
    }
    if (output.writeError != 0) {
        return;
    }
    const uint64_t from = output.written - offset;
    put_bytes(output, bytes + from, static_cast<size_t>(search.length - output.written));
}

// A PELLAN device's capacity where its controller tells a plausible one (a
// power of two of whole sectors, within the limit); past it the EPCS
// address wraps to the device's first byte.
uint64_t erased_end_bound(const VerifiedBoard &board, uint8_t slot) {
    uint32_t capacity = 0;
    if (i_PELLAN_getEPCSCapacity(board.boardIndex, static_cast<uint8_t>(slot + 1), &capacity) !=
        ZIRN_READ_OK) {
        return ERASED_END_LIMIT;
    }
    const bool plausible = capacity >= EPCS_SECTOR_SIZE && capacity <= ERASED_END_LIMIT &&
                           (capacity & (capacity - 1)) == 0;
    return plausible ? capacity : ERASED_END_LIMIT;
}

// What a slot's reading gave.
struct SlotReadout {
    uint64_t bytes = 0;
    AuditDigest sha256{};
    bool read = false; // to its end, into its file
    std::optional<bool> recorded;
};

struct ReadFailure {
    int result = ZIRN_READ_OK; // a failed read's result, VERIFY_STOPPED, or ZIRN_READ_OK
    uint64_t offset = 0;
    int writeError = 0;
};

VerifyProgress progress_display(ReadLength from) {
    // The progress is for an operator at a terminal; a JSON run's standard
    // output is its document alone.
    if (json_output() || isatty(STDOUT_FILENO) == 0) {
        return nullptr;
    }
    return from == ReadLength::ErasedEnd ? show_read_amount : show_read_progress;
}

ReadFailure read_slot_into(const VerifiedBoard &board, uint8_t slot, const SlotReadPlan &plan,
                           NewImageFile &file, SlotReadout &readout) {
    SlotOutput output{file};
    SHA256Init(&output.digest);
    ErasedEndSearch search;
    const bool erasedEnd = plan.from == ReadLength::ErasedEnd;
    const uint64_t length = erasedEnd ? erased_end_bound(board, slot) : plan.bytes;
    ReadFailure failure;
    failure.result = read_slot_region(
        board, slot, plan.address, length, held_signal(), progress_display(plan.from),
        [&](uint64_t offset, const uint8_t *bytes, size_t count) {
            if (!erasedEnd) {
                put_bytes(output, bytes, count);
                return output.writeError == 0;
            }
            const bool more = search_erased_end(search, offset, bytes, count);
            put_up_to_erased_end(output, search, offset, bytes);
            return more && output.writeError == 0;
        },
        &failure.offset);
    failure.writeError = output.writeError;
    if (failure.result != ZIRN_READ_OK || failure.writeError != 0) {
        readout.bytes = output.written;
        return failure;
    }
    readout.bytes = output.written;
    SHA256Final(readout.sha256.data(), &output.digest);
    readout.read = true;
    if (plan.from == ReadLength::History && !plan.recordedSha256.empty()) {
        readout.recorded = sha256_hex(readout.sha256) == plan.recordedSha256;
    }
    return failure;
}

// --- Lines ------------------------------------------------------------------------

void print_cannot_create(size_t slot, const std::string &path, int error) {
    clear_read_progress();
    std::fflush(stdout);
    print_failure(stderr, "Module %zu : cannot create %s: %s\n", slot, path.c_str(),
                  std::strerror(error));
    print_failure(stdout, "Abort.\n");
}

void print_read_failure(uint8_t slot, const std::string &path, const ReadFailure &failure) {
    clear_read_progress();
    std::fflush(stdout);
    print_failure(stderr, "Module %d : cannot read the board at 0x%08llX into %s: %s\n", slot,
                  static_cast<unsigned long long>(failure.offset), path.c_str(),
                  failure.result == ZIRN_READ_TIMED_OUT ? "the memory controller stayed busy"
                                                        : "the driver refused a read request");
}

std::string who(const HistoryEntry &entry) {
    return entry.user.empty() ? "uid " + std::to_string(entry.uid) : entry.user;
}

// What the line of a slot adds: whether the image is the one its update
// recorded, or where its length came from.
std::string slot_line_note(const SlotReadPlan &plan, const SlotReadout &readout,
                           const std::optional<HistoryEntry> &entry) {
    switch (plan.from) {
    case ReadLength::History:
        if (!readout.recorded || !entry) {
            return {};
        }
        return *readout.recorded
                   ? " (written on " + iso8601_utc(entry->started) + " by " + who(*entry) + ")"
                   : " (not the image recorded on " + iso8601_utc(entry->started) + ")";
    case ReadLength::Standard:
        return " (length assumed: the board type's standard size; no update of this board is "
               "recorded)";
    case ReadLength::ErasedEnd:
        return " (length inferred from the erased memory: no update of this board is recorded)";
    }
    return {};
}

void print_slot_line(size_t slot, const std::string &path, const SlotReadPlan &plan,
                     const SlotReadout &readout, const std::optional<HistoryEntry> &entry) {
    print_report("Module %zu : %s, %llu bytes, SHA-256 %s%s\n", slot, path.c_str(),
                 static_cast<unsigned long long>(readout.bytes), sha256_hex(readout.sha256).c_str(),
                 slot_line_note(plan, readout, entry).c_str());
}

// --- The run ----------------------------------------------------------------------

struct BoardReadout {
    BoardReadPlan plan;
    std::array<NewImageFile, ZIRN_MODULE_SLOTS> files;
    std::array<SlotReadout, ZIRN_MODULE_SLOTS> slots{};
    int exitCode = EXIT_DONE;
    int failedSlot = AUDIT_NO_SLOT;
    uint64_t failedOffset = 0;
    bool stopped = false; // by a held signal
};

// Every name is checked, and its folder's unnamed file opened, before the
// board is read: a typo in a path costs no reading.
bool open_output_files(const ImagePaths &outputPaths, BoardReadout &readout) {
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        NewImageFile &file = readout.files[slot];
        int error = open_new_image_file(outputPaths[slot].data(), file);
        for (size_t earlier = 0; error == 0 && earlier < slot; ++earlier) {
            if (same_new_image_name(readout.files[earlier], file)) {
                error = EEXIST;
            }
        }
        if (error != 0) {
            print_cannot_create(slot, file.path, error);
            return false;
        }
    }
    return true;
}

// Under the lock, so that an update that ended a moment ago is seen: while
// an update is unfinished, or after one that failed, the memory holds what
// no update recorded and the FPGAs may not run.
bool memory_holds_recorded_images(const VerifiedBoard &board, BoardReadout &readout) {
    const RecordLookup unfinished = find_unfinished_update(board.boardIndex, board.boardType);
    if (unfinished.counts()) {
        print_failure(stderr, "%s", unfinished_update_notice(board.boardIndex, unfinished).c_str());
        return false;
    }
    BoardHistory history = read_board_history(board.boardIndex);
    // No record stands: an entry that an update left unfinished had its
    // reload taken, and the memory holds that update's images.
    read_newest_entry_by_record(history, false, false);
    if (history.state == HistoryState::Damaged) {
        std::fflush(stdout);
        print_diagnostic(LineKind::Warning, stderr, PLAIN_LINE,
                         "Board %d: its history cannot be read (%s): the lengths are taken as "
                         "for a board without one\n",
                         board.boardIndex, history.error.c_str());
    }
    readout.plan = plan_board_read(board.boardType, history);
    if (readout.plan.refused) {
        const HistoryEntry &entry = *readout.plan.entry;
        print_failure(stderr,
                      "Board %d: the last update, started %s by %s, did not succeed: the "
                      "configuration memory holds neither its images nor the earlier ones; "
                      "nothing is read\n",
                      board.boardIndex, iso8601_utc(entry.started).c_str(), who(entry).c_str());
        return false;
    }
    return true;
}

void read_slots(const VerifiedBoard &board, BoardReadout &readout) {
    print_report("\nReading the configuration memory into the files:\n");
    for (uint8_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        NewImageFile &file = readout.files[slot];
        const ReadFailure failure =
            read_slot_into(board, slot, readout.plan.slots[slot], file, readout.slots[slot]);
        if (failure.result == VERIFY_STOPPED) {
            clear_read_progress();
            readout.stopped = true;
            return;
        }
        if (failure.writeError != 0) {
            print_cannot_create(slot, file.path, failure.writeError);
            readout.exitCode = EXIT_IMAGE_SIZE;
            return;
        }
        if (failure.result != ZIRN_READ_OK) {
            print_read_failure(slot, file.path, failure);
            readout.exitCode = EXIT_UPDATE_FAILED;
            readout.failedSlot = slot;
            readout.failedOffset = failure.offset;
            return;
        }
        // The next slot's progress starts on a line of its own.
        clear_read_progress();
    }
}

// The four names, given once every image is whole; a run that does not end
// with 0 leaves none of them.
void link_files(BoardReadout &readout) {
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        NewImageFile &file = readout.files[slot];
        if (const int error = link_new_image_file(file); error != 0) {
            for (NewImageFile &linked : readout.files) {
                unlink_new_image_file(linked);
            }
            print_cannot_create(slot, file.path, error);
            readout.exitCode = EXIT_IMAGE_SIZE;
            return;
        }
    }
}

JsonDocument slot_readout_json(size_t slot, const NewImageFile &file, const SlotReadPlan &plan,
                               const SlotReadout &readout) {
    JsonDocument json;
    json["slot"] = slot;
    json["path"] = file.path;
    json["bytes"] = readout.bytes;
    json["sha256"] = sha256_hex(readout.sha256);
    json["length_from"] = read_length_name(plan.from);
    json["recorded"] = readout.recorded ? JsonDocument(*readout.recorded) : JsonDocument(nullptr);
    return json;
}

// The read member: the four files once they are all written; where the
// board could not be read, the slot and offset instead.
JsonDocument readout_json(const BoardReadout &readout) {
    JsonDocument slots = JsonDocument::array();
    if (readout.exitCode == EXIT_DONE) {
        for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
            slots.push_back(slot_readout_json(slot, readout.files[slot], readout.plan.slots[slot],
                                              readout.slots[slot]));
        }
    }
    JsonDocument json;
    json["slots"] = std::move(slots);
    if (readout.failedSlot != AUDIT_NO_SLOT) {
        json["read_failure"] = {{"slot", readout.failedSlot}, {"offset", readout.failedOffset}};
    }
    return json;
}

AuditImages audit_files(const BoardReadout &readout) {
    AuditImages files;
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        files[slot].path = readout.files[slot].path;
        files[slot].bytes = readout.slots[slot].bytes;
        if (readout.slots[slot].read) {
            files[slot].sha256 = readout.slots[slot].sha256;
        }
    }
    return files;
}

} // namespace

std::string_view read_length_name(ReadLength from) {
    switch (from) {
    case ReadLength::History:
        return "history";
    case ReadLength::Standard:
        return "standard";
    case ReadLength::ErasedEnd:
        return "erased_end";
    }
    return "standard";
}

BoardReadPlan plan_board_read(uint32_t boardType, const BoardHistory &history) {
    BoardReadPlan plan;
    // Only the newest entry tells what the memory holds; one of another
    // board type was written to the board that this one replaced.
    if (history.state == HistoryState::Read && !history.entries.empty() &&
        history.entries.front().boardType == boardType) {
        plan.entry = history.entries.front();
    }
    if (plan.entry && !history_entry_succeeded(*plan.entry)) {
        plan.refused = true;
        return plan;
    }
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        SlotReadPlan &slotPlan = plan.slots[slot];
        if (plan.entry) {
            const HistorySlot &recorded = plan.entry->slots[slot];
            slotPlan.from = ReadLength::History;
            // No update programs more than the largest image a run takes.
            slotPlan.bytes = std::min(programmed_bytes(boardType, recorded), IMAGE_SIZE_MAX);
            slotPlan.recordedSha256 = programmed_sha256(recorded, slotPlan.bytes);
        } else if (boardType == BOARD_TYPE_PELLAN) {
            slotPlan.from = ReadLength::ErasedEnd;
            slotPlan.bytes = ERASED_END_LIMIT;
        } else {
            slotPlan.from = ReadLength::Standard;
            slotPlan.bytes = uiDefaultRbfFileSize[boardType];
        }
    }
    place_read_slots(boardType, plan.slots);
    return plan;
}

bool search_erased_end(ErasedEndSearch &search, uint64_t offset, const uint8_t *bytes,
                       size_t count) {
    if (offset % EPCS_SECTOR_SIZE == 0) {
        search.sectorErased = true;
    }
    for (size_t index = count; index-- > 0;) {
        if (bytes[index] != ERASED_BYTE) {
            search.length = offset + index + 1;
            search.sectorErased = false;
            break;
        }
    }
    if (search.sectorErased && (offset + count) % EPCS_SECTOR_SIZE == 0) {
        search.found = true;
    }
    return !search.found;
}

int run_read(const VerifiedBoard &board, const ImagePaths &outputPaths) {
    // Before the signals are held: the user's name may come from a slow
    // directory service.
    audit_identify_caller();
    BoardReadout readout;
    if (!open_output_files(outputPaths, readout)) {
        return EXIT_IMAGE_SIZE;
    }
    // A read is a sequence of requests (an address, then the data; PELLAN's
    // data register moves on with every access): an update of the board
    // meanwhile would spoil it, and the read the update.
    if (!take_board_for_reading(board.boardIndex, "reading")) {
        return EXIT_BOARD_BUSY;
    }
    if (!memory_holds_recorded_images(board, readout)) {
        return EXIT_VERIFY_DIFFERS;
    }
    // A signal stops the reading between two blocks, with the memory's
    // controller at rest; the process then ends by it, and the unnamed
    // files vanish with it.
    hold_termination_signals(board.boardIndex, false);
    read_slots(board, readout);
    // From here on a signal waits for the end of the run: the files are
    // whole, and either all four get their names or none does.
    const std::string_view endingSignal = stop_holding_signals();
    readout.stopped = readout.stopped || !endingSignal.empty();
    if (!readout.stopped) {
        if (readout.exitCode == EXIT_DONE) {
            link_files(readout);
        }
        if (readout.exitCode == EXIT_DONE) {
            for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
                print_slot_line(slot, readout.files[slot].path, readout.plan.slots[slot],
                                readout.slots[slot], readout.plan.entry);
            }
        }
        if (json_output()) {
            json_document()["read"] = readout_json(readout);
        }
        audit_read(board.boardIndex, board.boardType, audit_files(readout), readout.exitCode,
                   readout.failedSlot, endingSignal);
    }
    release_held_signals();
    return readout.exitCode;
}
