// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Each board index's history: what the last updates took, step by step, so
// that a flash whose erase grows slow is seen before an update fails on it.
// One JSON file per index in the state folder, apart from the
// unfinished-update record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "update_figures.h"
#include "zirn.h"

// The updates a history keeps, newest first.
inline constexpr size_t HISTORY_ENTRIES_MAX = 64;
// A history of 64 entries is some 60 KiB; anything past this was not
// written by the tool, and is never read in full.
inline constexpr size_t HISTORY_MAX_BYTES = size_t{1024} * 1024;
// The wear warning: an erase more than this many times the board's usual
// one, judged only against at least this many earlier successful updates.
inline constexpr double WEAR_WARNING_RATIO = 2.0;
inline constexpr size_t WEAR_BASELINE_MIN = 3;

struct HistorySlot {
    std::string path;
    uint64_t bytes = 0;
    std::string sha256;
    std::optional<int64_t> eraseMs; // PELLAN: the slot's own EPCS erase
    std::optional<int64_t> programMs;
    std::optional<int64_t> verifyMs;
    std::optional<int64_t> loadMs; // PELLAN: the slot's load
    // What the engine programmed of the image (a KORVEL image longer than
    // KORVEL_IMAGE_READ_MAX: its first bytes) and their SHA-256: what a read
    // of the slot gives back. None in entries written before they were
    // recorded.
    std::optional<uint64_t> programmedBytes;
    std::string programmedSha256; // empty: not known
};

// How an update ended, as its entry says. An update enters itself as
// Unfinished when it begins and replaces that with its result at the end;
// an Unfinished entry that is still the newest is read by the board's
// record: InProgress (its process runs), Unfinished (killed before the
// reload) or Reloaded (killed after the driver took the reload).
enum class HistoryResult : uint8_t { Ok, Failed, Unfinished, InProgress, Reloaded };

// The exit of an entry whose update has not ended (yet).
inline constexpr int HISTORY_EXIT_UNFINISHED = -1;

// The erase that the wear rules judge: the board's one erase (LUNDRA,
// KORVEL sector by sector), KORVEL's chip erase (its chip-erase variant), or
// one PELLAN slot's EPCS erase.
enum class EraseFigure : uint8_t { Erase, ChipErase, Slot };

// One figure of the board's baseline: the median erase of its first three
// successful updates (a PELLAN slot's: of images that span as many 64-KiB
// EPCS sectors), set once.
struct BaselineErase {
    EraseFigure figure = EraseFigure::Erase;
    unsigned slot = 0;    // Slot
    uint64_t sectors = 0; // Slot: the EPCS sectors of its images
    int64_t eraseMs = 0;
    bool fromHistory = false; // taken from entries that an earlier release wrote
};

struct EraseBaseline {
    uint32_t boardType = 0;
    std::vector<BaselineErase> erases;
};

struct HistoryEntry {
    int64_t started = 0; // seconds since the epoch
    uint32_t uid = 0;
    std::string user;
    bool ok = false; // result Ok: the only entries the wear judgement takes
    HistoryResult result = HistoryResult::Failed;
    int exitCode = 0;
    uint32_t boardType = 0;
    std::array<HistorySlot, ZIRN_MODULE_SLOTS> slots{};
    std::optional<int64_t> eraseMs;    // KORVEL and LUNDRA
    std::optional<int64_t> leftoverMs; // LUNDRA: the wait for an erase a killed run left
    std::optional<int64_t> reloadMs;
    int64_t retries = 0;
    std::optional<int64_t> slowestWaitMs;
    std::optional<int64_t> slowestWaitLimitMs;
    bool wearWarning = false;
    std::optional<int64_t> chipEraseMs;   // KORVEL's chip-erase variant: the chip erase alone
    std::optional<double> waitLimitRatio; // the largest share of its limit a wait needed
    uint8_t wearRules = 0;                // the wear rules that fired (wear_rules.h)
    bool earlierRelease = false;          // written by a release before the wear rules
};

enum class HistoryState : uint8_t { Missing, Read, Damaged };

struct BoardHistory {
    HistoryState state = HistoryState::Missing;
    std::string error;                     // Damaged: why
    std::vector<HistoryEntry> entries;     // newest first
    std::optional<EraseBaseline> baseline; // none in a history of an earlier release
};

// Reads the board's history without writing anything; bounded and never
// blocking (a FIFO or a huge file planted in the folder is Damaged).
BoardHistory read_board_history(uint8_t boardIndex);

// Puts `entry` first and keeps the newest HISTORY_ENTRIES_MAX. A damaged
// history is set aside first (under its name with ".damaged", replacing an
// earlier one) and started afresh. Returns an empty string, or the line's
// reason when the history could not be written.
std::string record_update_in_history(uint8_t boardIndex, const BoardHistory &before,
                                     const HistoryEntry &entry, bool durable = false);

// Reads the newest entry, when it is Unfinished, by the board's record:
// `recordStands` (a record counts), `processAlive` (its process runs on
// this boot).
void read_newest_entry_by_record(BoardHistory &history, bool recordStands, bool processAlive);

// Whether the entry tells a successful update: Ok, or Reloaded (the driver
// took the reload, only the report was not made).
bool history_entry_succeeded(const HistoryEntry &entry);

// The newest entry of an update that has ended, leaving out one in
// progress; nullptr when there is none.
const HistoryEntry *newest_ended_entry(const BoardHistory &history);

// The erase this update measured compared with the board's own history.
struct WearVerdict {
    bool warning = false;
    double erasedMs = 0; // what this update's erase took (PELLAN: the slot that warns)
    double usualMs = 0;  // the median of the earlier successful ones
    double datasheetMaxMs = 0;
    int slot = -1; // PELLAN: the slot whose erase warns; -1 for the board's one erase
};

// Judges the erase of a successful update against the earlier entries.
WearVerdict judge_wear(const HistoryEntry &entry, const std::vector<HistoryEntry> &earlier);

// The health member of the display and the list, recomputed from the
// history: nulls where there is none yet.
// A PELLAN slot's erase beside its baseline.
struct SlotHealth {
    unsigned slot = 0;
    uint64_t sectors = 0;
    double eraseMs = 0;
    std::optional<double> baselineMs;
    bool baselineFromHistory = false;
};

struct BoardHealth {
    std::optional<double> eraseMs;
    std::optional<double> eraseMedianMs;
    std::optional<double> datasheetMaxMs;
    bool wearWarning = false;
    // The wear rules' view of the last update: the erase they judged (the
    // chip erase on KORVEL's chip-erase variant; PELLAN: the slot that
    // stands out most against its baseline) beside its baseline, the
    // closest a wait came to its limit and the rules that fired.
    std::optional<double> chipEraseMs;
    std::optional<double> judgedEraseMs;
    std::optional<double> baselineMs;
    bool baselineFromHistory = false;
    std::optional<double> waitLimitRatio;
    uint8_t wearRules = 0;
    std::vector<SlotHealth> slots; // PELLAN
};
BoardHealth board_health(uint32_t boardType, const BoardHistory &history);

nlohmann::ordered_json history_json(const BoardHistory &history);
nlohmann::ordered_json baseline_json(const EraseBaseline &baseline);
nlohmann::ordered_json health_json(const BoardHealth &health);
nlohmann::ordered_json history_entry_json(const HistoryEntry &entry);
