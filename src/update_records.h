// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// What an update leaves in the board's state folder: the record that it has
// begun (until the driver took its reload), and its entry in the board's
// history with what it measured, judged against the board's earlier
// updates. An update goes ahead only once its record is on disk (or when
// its caller gave up the record); after that, nothing here stops it: a
// file that cannot be written is one line on standard error.
#ifndef SETZIRN_UPDATE_RECORDS_H
#define SETZIRN_UPDATE_RECORDS_H

#include "audit_record.h"
#include "board_history.h"
#include "unfinished_update.h"

#include <array>
#include <cstdint>
#include <string>

// What the engine programs of an image, for the history: a read of the
// slot gives these bytes back.
struct ProgrammedPart {
    uint64_t bytes = 0;
    std::string sha256; // empty when the image could not be read through
};

struct UpdateRecords {
    uint8_t boardIndex = 0;
    uint32_t boardType = 0;
    UnfinishedUpdate update; // who, when and which images
    BoardHistory history;    // as it stood before this update
    bool recorded = false;   // the record is on disk
    std::array<ProgrammedPart, ZIRN_MODULE_SLOTS> programmed{};
};

// Reads the board's history (bounded, never blocking) and describes this
// update: with the board's lock held, before the signals are held. An
// earlier update's entry that never got its result gets it from the
// board's record now.
UpdateRecords prepare_update_records(uint8_t boardIndex, uint32_t boardType,
                                     const AuditImages &images);

// Before the erase and before the audit's start record: the record that
// the update has begun, durably, and its entry in the history as
// unfinished. False when the record could not be written and `required`:
// the refusal's line is out and the board must not be touched.
// Otherwise true; without `required` a failure is today's warning line.
bool record_update_begun(UpdateRecords &records, bool required);
// PELLAN: the board confirmed the load of `slot`, which now runs its new
// image; noted in the record, durably.
void record_slot_loaded(UpdateRecords &records, uint8_t slot);
// Once the driver took the reload request: the memory and the FPGAs agree
// again, whatever the board answers afterwards.
void record_update_reloaded(const UpdateRecords &records);

// After the last request to the board: this update's entry in the history,
// the wear warning of a successful one, and the figures of the end record.
AuditFigures conclude_update_records(const UpdateRecords &records, int exitCode);

#endif // SETZIRN_UPDATE_RECORDS_H
