// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The record of an update that has begun to change a board and not yet sent
// its reload. While it stands, the board's memory may hold images that its
// FPGAs do not run: the next power cycle would switch modules unannounced.
// An update writes it before its erase and removes it once the driver took
// the reload; a verification, a display and the list read it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_history.h"
#include "zirn.h"

// A record is small; anything larger was not written by the tool.
inline constexpr size_t UNFINISHED_UPDATE_MAX_BYTES = size_t{64} * 1024;

struct RecordedImage {
    std::string path; // absolute
    uint64_t bytes = 0;
    std::string sha256; // lower-case hex; empty when the image could not be read through
};

struct UnfinishedUpdate {
    int64_t started = 0; // seconds since the epoch
    uint32_t uid = 0;
    std::optional<uint32_t> loginUid;
    std::string user; // empty: the uid has no name
    int64_t pid = 0;
    std::optional<uint64_t> pidStartTicks; // tells a reused process id apart
    std::string bootId;
    std::string version;
    uint32_t boardType = 0;
    std::array<RecordedImage, ZIRN_MODULE_SLOTS> slots{};
    // PELLAN: the slots whose load the board confirmed, in order. A PELLAN
    // board loads each module as soon as it is written: these run their
    // new images. Always empty on KORVEL and LUNDRA, which load none before
    // the final reload.
    std::vector<uint8_t> loadedSlots;
};

enum class RecordState : uint8_t {
    None,       // no record: the last update finished
    Recorded,   // an update of this board did not finish
    Unreadable, // something stands there that cannot be read: counts as unfinished
    Stale,      // of another board type: the board was replaced; does not count
};

struct RecordLookup {
    RecordState state = RecordState::None;
    UnfinishedUpdate record; // Recorded and Stale
    std::string error;       // Unreadable: why
    bool counts() const {
        return state == RecordState::Recorded || state == RecordState::Unreadable;
    }
};

// The record of this process's update of a board of `boardType`, now.
UnfinishedUpdate describe_this_update(uint32_t boardType, const std::string &user, uint32_t uid,
                                      std::optional<uint32_t> loginUid,
                                      const std::array<RecordedImage, ZIRN_MODULE_SLOTS> &slots);

// Writes the record durably (on disk before the erase). The folder is made
// when missing. 0, or the errno of what failed; never throws (bytes of a
// path or a name that are not UTF-8 are replaced).
int write_unfinished_update(uint8_t boardIndex, const UnfinishedUpdate &record);
// 0, or the errno of a removal that failed; a record not there is no error.
int remove_unfinished_update(uint8_t boardIndex);

// Reads and judges the board's record against the type the board now has.
// Never writes, never blocks.
RecordLookup find_unfinished_update(uint8_t boardIndex, uint32_t boardType);

// Whether the record's process still runs on this boot: an update under way.
bool update_in_progress(const UnfinishedUpdate &record);

// The board's history, its newest entry read by the board's record
// (`lookup`) when that entry never got its result.
BoardHistory read_history_by_record(uint8_t boardIndex, const RecordLookup &lookup);

// The JSON member `unfinished_update`: null when no record counts;
// `in_progress` tells an update under way from one that did not finish.
nlohmann::ordered_json unfinished_update_json(const RecordLookup &lookup);

// The line that tells of a record that counts: "Board 0: the update started
// ... did not finish: ...\n".
std::string unfinished_update_notice(uint8_t boardIndex, const RecordLookup &lookup);
// The line that tells of a stale record (the board was replaced).
std::string stale_update_notice(uint8_t boardIndex, const RecordLookup &lookup, uint32_t boardType);
