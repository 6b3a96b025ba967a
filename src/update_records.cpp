// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The update's records in the state folder, and the wear warning.
#include "update_records.h"

#include "state_folder.h"
#include "update_figures.h"
#include "wear_rules.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The folder already said it cannot be written: one line tells the user,
// not one per file.
bool stateFolderUnusable = false;

constexpr int64_t MICROS_PER_MILLI = 1000;

std::optional<int64_t> millis(const std::optional<int64_t> &micros) {
    if (!micros) {
        return std::nullopt;
    }
    return *micros / MICROS_PER_MILLI;
}

HistoryEntry history_entry(const UpdateRecords &records, int exitCode) {
    const UpdateFigures &figures = updateFigures;
    HistoryEntry entry;
    entry.started = records.update.started;
    entry.uid = records.update.uid;
    entry.user = records.update.user;
    entry.ok = exitCode == 0;
    entry.result = entry.ok ? HistoryResult::Ok : HistoryResult::Failed;
    entry.exitCode = exitCode;
    entry.boardType = records.boardType;
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const RecordedImage &image = records.update.slots[slot];
        const SlotFigures &measured = figures.slots[slot];
        entry.slots[slot] = {image.path,
                             image.bytes,
                             image.sha256,
                             millis(measured.eraseUs),
                             millis(measured.programUs),
                             millis(measured.verifyUs),
                             millis(measured.loadUs),
                             records.programmed[slot].bytes,
                             records.programmed[slot].sha256};
    }
    entry.eraseMs = millis(figures.eraseUs);
    entry.leftoverMs = millis(figures.leftoverEraseUs);
    entry.reloadMs = millis(figures.reloadUs);
    entry.retries = figures.retries;
    if (const std::optional<SlowestWait> slowest = slowest_wait()) {
        entry.slowestWaitMs = slowest->us / MICROS_PER_MILLI;
        entry.slowestWaitLimitMs = slowest->limitUs / MICROS_PER_MILLI;
    }
    entry.chipEraseMs = millis(figures.chipEraseUs);
    entry.waitLimitRatio = wait_limit_ratio(closest_judged_wait());
    return entry;
}

void add_figure(AuditFigures &figures, const std::string &key, const std::optional<int64_t> &ms) {
    if (ms) {
        figures.emplace_back(key, std::to_string(*ms));
    }
}

AuditFigures audit_figures(const HistoryEntry &entry) {
    AuditFigures figures;
    add_figure(figures, "erase_ms", entry.eraseMs);
    add_figure(figures, "chip_erase_ms", entry.chipEraseMs);
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const std::string key = "slot" + std::to_string(slot) + "_";
        add_figure(figures, key + "erase_ms", entry.slots[slot].eraseMs);
        add_figure(figures, key + "program_ms", entry.slots[slot].programMs);
        add_figure(figures, key + "verify_ms", entry.slots[slot].verifyMs);
    }
    add_figure(figures, "reload_ms", entry.reloadMs);
    figures.emplace_back("retries", std::to_string(entry.retries));
    add_figure(figures, "slowest_wait_ms", entry.slowestWaitMs);
    if (entry.wearWarning) {
        figures.emplace_back("wear_warning", "1");
        figures.emplace_back("wear_rule", wear_rules_text(entry.wearRules));
    }
    return figures;
}

// The history written while the board is being written, or just after:
// nothing may end the update from here, not even memory running out.
std::string write_history_entry(uint8_t boardIndex, const BoardHistory &history,
                                const HistoryEntry &entry, bool durable) {
    try {
        return record_update_in_history(boardIndex, history, entry, durable);
    } catch (const std::exception &error) {
        return error.what();
    }
}

// The whole image, or of a KORVEL image longer than what the engine reads,
// the part it programs.
ProgrammedPart programmed_part(const AuditImage &image) {
    if (image.programmedBytes) {
        return {*image.programmedBytes,
                image.programmedSha256 ? sha256_hex(*image.programmedSha256) : std::string()};
    }
    return {image.bytes, image.sha256 ? sha256_hex(*image.sha256) : std::string()};
}

// The rules judge every update, successful or failed, against the board's
// baseline as it stood before it: a board that fails is warned of too.
// Returns the warning line, or nothing.
std::string judge_update_wear(const UpdateRecords &records, HistoryEntry &entry,
                              EraseBaseline &baseline) {
    const bool readable = records.history.state == HistoryState::Read;
    const std::vector<HistoryEntry> earlier =
        readable ? records.history.entries : std::vector<HistoryEntry>{};
    const std::optional<EraseBaseline> kept =
        readable ? records.history.baseline : std::optional<EraseBaseline>{};
    const EraseBaseline before = settle_baseline(kept, records.boardType, earlier);
    const WearJudgement judgement = judge_wear_rules(entry, earlier, before, closest_judged_wait());
    entry.wearRules = judgement.rules;
    entry.wearWarning = judgement.rules != 0;
    std::vector<HistoryEntry> withThisOne = earlier;
    withThisOne.insert(withThisOne.begin(), entry);
    baseline = settle_baseline(before, records.boardType, withThisOne);
    return entry.wearWarning ? wear_warning_line(records.boardIndex, judgement) : std::string();
}

} // namespace

UpdateRecords prepare_update_records(uint8_t boardIndex, uint32_t boardType,
                                     const AuditImages &images) {
    std::array<RecordedImage, ZIRN_MODULE_SLOTS> slots;
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        slots[slot] = {images[slot].path, images[slot].bytes,
                       images[slot].sha256 ? sha256_hex(*images[slot].sha256) : std::string()};
    }
    const AuditCaller &caller = audit_caller();
    UpdateRecords records;
    records.boardIndex = boardIndex;
    records.boardType = boardType;
    records.update =
        describe_this_update(boardType, caller.user, caller.uid, caller.loginUid, slots);
    // Noting a loaded slot later allocates nothing.
    records.update.loadedSlots.reserve(ZIRN_MODULE_SLOTS);
    records.history = read_board_history(boardIndex);
    // The lock is held: no earlier update of the board still runs.
    read_newest_entry_by_record(records.history,
                                find_unfinished_update(boardIndex, boardType).counts(), false);
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        records.programmed[slot] = programmed_part(images[slot]);
    }
    return records;
}

bool record_update_begun(UpdateRecords &records, bool required) {
    if (const int error = write_unfinished_update(records.boardIndex, records.update); error != 0) {
        stateFolderUnusable = true;
        std::fflush(stdout);
        if (required) {
            std::fprintf(stderr,
                         "Board %d: cannot record this update in %s: %s; nothing was written. "
                         "Mend the folder, or give --no-record to update without a record (a "
                         "verification could then not tell an update that did not finish).\n",
                         records.boardIndex, state_dir().c_str(), std::strerror(error));
            return false;
        }
        std::fprintf(stderr,
                     "Board %d: cannot record this update in %s: %s; if it does not finish, a "
                     "verification will not know\n",
                     records.boardIndex, state_dir().c_str(), std::strerror(error));
        return true;
    }
    records.recorded = true;
    // Without its record, an unfinished entry could not be read later.
    HistoryEntry entry = history_entry(records, HISTORY_EXIT_UNFINISHED);
    entry.result = HistoryResult::Unfinished;
    if (write_history_entry(records.boardIndex, records.history, entry, true).empty() &&
        records.history.state == HistoryState::Damaged) {
        // Set aside already: the end replaces this entry in the new file.
        records.history = BoardHistory{};
    }
    return true;
}

void record_slot_loaded(UpdateRecords &records, uint8_t slot) {
    records.update.loadedSlots.push_back(slot);
    if (!records.recorded) {
        return;
    }
    // A record that still names fewer slots says less than the board runs,
    // never more: the next update loads them all again.
    write_unfinished_update(records.boardIndex, records.update);
}

void record_update_reloaded(const UpdateRecords &records) {
    // Also the record of an earlier update that did not finish, when this
    // one could not write its own.
    if (const int error = remove_unfinished_update(records.boardIndex); error != 0) {
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Board %d: cannot remove the record of its unfinished update from %s: %s\n",
                     records.boardIndex, state_dir().c_str(), std::strerror(error));
    }
}

AuditFigures conclude_update_records(const UpdateRecords &records, int exitCode) {
    HistoryEntry entry = history_entry(records, exitCode);
    BoardHistory written = records.history;
    EraseBaseline baseline;
    const std::string warning = judge_update_wear(records, entry, baseline);
    written.baseline = baseline;
    if (const std::string error = write_history_entry(records.boardIndex, written, entry, false);
        !error.empty() && !stateFolderUnusable) {
        std::fflush(stdout);
        std::fprintf(stderr, "Board %d: cannot write its history in %s: %s\n", records.boardIndex,
                     state_dir().c_str(), error.c_str());
    }
    // The last line of the update, after its closing line when it failed:
    // the measurement never changes an exit code or standard output.
    if (!warning.empty()) {
        std::fflush(stdout);
        std::fputs(warning.c_str(), stderr);
    }
    return audit_figures(entry);
}
