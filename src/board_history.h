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

struct HistoryEntry {
    int64_t started = 0; // seconds since the epoch
    uint32_t uid = 0;
    std::string user;
    bool ok = false;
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
};

enum class HistoryState : uint8_t { Missing, Read, Damaged };

struct BoardHistory {
    HistoryState state = HistoryState::Missing;
    std::string error;                 // Damaged: why
    std::vector<HistoryEntry> entries; // newest first
};

// Reads the board's history without writing anything; bounded and never
// blocking (a FIFO or a huge file planted in the folder is Damaged).
BoardHistory read_board_history(uint8_t boardIndex);

// Puts `entry` first and keeps the newest HISTORY_ENTRIES_MAX. A damaged
// history is set aside first (under its name with ".damaged", replacing an
// earlier one) and started afresh. Returns an empty string, or the line's
// reason when the history could not be written.
std::string record_update_in_history(uint8_t boardIndex, const BoardHistory &before,
                                     const HistoryEntry &entry);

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
struct BoardHealth {
    std::optional<double> eraseMs;
    std::optional<double> eraseMedianMs;
    std::optional<double> datasheetMaxMs;
    bool wearWarning = false;
};
BoardHealth board_health(uint32_t boardType, const BoardHistory &history);

nlohmann::ordered_json history_json(const BoardHistory &history);
nlohmann::ordered_json health_json(const BoardHealth &health);
nlohmann::ordered_json history_entry_json(const HistoryEntry &entry);
