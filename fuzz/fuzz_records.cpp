// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// Fuzz target: the state folder's writers and readers over any bytes. The
// input, split at 0xFF bytes, gives the user name and the four image paths
// of an update (any bytes: a Latin-1 folder, a name from a directory
// service, a NUL), and its first byte how many PELLAN slots were loaded.
// The record and the history entry must be written and read back as JSON
// (odd bytes replaced), and whatever stands in the files (the input
// itself) must be read without an exception escaping.
#include "fuzz/fuzz_support.h"

#include "board_history.h"
#include "state_folder.h"
#include "unfinished_update.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr uint8_t kBoard = 0;
constexpr uint8_t kSeparator = 0xFF;
constexpr size_t kFields = 1 + ZIRN_MODULE_SLOTS; // the user, then the paths

std::vector<std::string> fields(const uint8_t *data, size_t size) {
    std::vector<std::string> parts(kFields);
    size_t field = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == kSeparator && field + 1 < kFields) {
            ++field;
        } else {
            parts[field].push_back(static_cast<char>(data[i]));
        }
    }
    return parts;
}

UnfinishedUpdate update_of(const std::vector<std::string> &parts, size_t loaded) {
    std::array<RecordedImage, ZIRN_MODULE_SLOTS> slots;
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        slots[slot] = {parts[1 + slot], parts[1 + slot].size(), ""};
    }
    UnfinishedUpdate update = describe_this_update(BOARD_TYPE_PELLAN, parts[0], 0, 0, slots);
    for (size_t slot = 0; slot < loaded; ++slot) {
        update.loadedSlots.push_back(static_cast<uint8_t>(slot));
    }
    return update;
}

HistoryEntry entry_of(const UnfinishedUpdate &update) {
    HistoryEntry entry;
    entry.started = update.started;
    entry.user = update.user;
    entry.result = HistoryResult::Unfinished;
    entry.exitCode = HISTORY_EXIT_UNFINISHED;
    entry.boardType = update.boardType;
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        entry.slots[slot].path = update.slots[slot].path;
        entry.slots[slot].bytes = update.slots[slot].bytes;
    }
    return entry;
}

// Written, read back whole: the documents made from what was read never
// need the replacement again.
void check_written(const UnfinishedUpdate &update) {
    fuzz::require(write_unfinished_update(kBoard, update) == 0, "the record written");
    const RecordLookup found = find_unfinished_update(kBoard, BOARD_TYPE_PELLAN);
    fuzz::require(found.state == RecordState::Recorded, "the record read back");
    fuzz::require(found.record.loadedSlots == update.loadedSlots, "its loaded slots kept");
    (void)unfinished_update_json(found).dump();
    (void)unfinished_update_notice(kBoard, found);

    fuzz::require(record_update_in_history(kBoard, BoardHistory{}, entry_of(update), true).empty(),
                  "the history written");
    const BoardHistory history = read_board_history(kBoard);
    fuzz::require(history.state == HistoryState::Read && history.entries.size() == 1,
                  "the history read back");
    (void)history_json(history).dump();
}

// The input as the files themselves: damaged, never thrown over.
void check_planted(const uint8_t *data, size_t size) {
    const std::string content(reinterpret_cast<const char *>(data), size);
    fuzz::require(write_state_file(state_dir(), "board-0.unfinished-update.json", content, false) ==
                      0,
                  "the planted record written");
    fuzz::require(write_state_file(state_dir(), "board-0.history.json", content, false) == 0,
                  "the planted history written");
    const RecordLookup found = find_unfinished_update(kBoard, BOARD_TYPE_PELLAN);
    (void)unfinished_update_json(found).dump(-1, ' ', false,
                                             nlohmann::ordered_json::error_handler_t::replace);
    BoardHistory history = read_history_by_record(kBoard, found);
    (void)board_health(BOARD_TYPE_PELLAN, history);
    (void)history_json(history).dump(-1, ' ', false,
                                     nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace

// One state folder for the whole run, of the fuzzer's own.
extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "zirn-fuzz-state-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    setenv(STATE_DIR_VARIABLE, pattern.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const fuzz::CpuBudget budget;
    const size_t loaded = size > 0 ? data[0] % (ZIRN_MODULE_SLOTS + 1) : 0;
    check_written(update_of(fields(data, size), loaded));
    check_planted(data, size);
    return 0;
}
