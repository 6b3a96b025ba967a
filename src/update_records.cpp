// The update's records in the state folder, and the wear warning.
#include "update_records.h"

#include "state_folder.h"
#include "update_figures.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The folder already said it cannot be written: one line tells the user,
// not one per file.
bool stateFolderUnusable = false;

constexpr int64_t MICROS_PER_MILLI = 1000;
constexpr double MILLIS_PER_SECOND = 1000.0;
constexpr double PERCENT = 100.0;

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
    return entry;
}

// The board is measured against its own history: parts of one batch differ
// twofold from the start, so a fixed threshold would either warn on healthy
// boards or miss worn ones. The datasheet maximum stands beside it.
void print_wear_warning(uint8_t boardIndex, const WearVerdict &verdict) {
    const std::string what =
        verdict.slot < 0
            ? std::string("the flash erase")
            : "the erase of module " + std::to_string(verdict.slot) + "'s configuration device";
    std::fflush(stdout);
    std::fprintf(stderr,
                 "Warning: board %d: %s took %.1f s, %.1f times this board's usual %.1f s "
                 "(%.0f%% of the part's datasheet maximum): its flash may be wearing out; plan "
                 "to replace the board.\n",
                 boardIndex, what.c_str(), verdict.erasedMs / MILLIS_PER_SECOND,
                 verdict.erasedMs / verdict.usualMs, verdict.usualMs / MILLIS_PER_SECOND,
                 verdict.datasheetMaxMs > 0 ? verdict.erasedMs / verdict.datasheetMaxMs * PERCENT
                                            : 0.0);
}

void add_figure(AuditFigures &figures, const std::string &key, const std::optional<int64_t> &ms) {
    if (ms) {
        figures.emplace_back(key, *ms);
    }
}

AuditFigures audit_figures(const HistoryEntry &entry) {
    AuditFigures figures;
    add_figure(figures, "erase_ms", entry.eraseMs);
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const std::string key = "slot" + std::to_string(slot) + "_";
        add_figure(figures, key + "erase_ms", entry.slots[slot].eraseMs);
        add_figure(figures, key + "program_ms", entry.slots[slot].programMs);
        add_figure(figures, key + "verify_ms", entry.slots[slot].verifyMs);
    }
    add_figure(figures, "reload_ms", entry.reloadMs);
    figures.emplace_back("retries", entry.retries);
    add_figure(figures, "slowest_wait_ms", entry.slowestWaitMs);
    if (entry.wearWarning) {
        figures.emplace_back("wear_warning", 1);
    }
    return figures;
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
    records.history = read_board_history(boardIndex);
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        records.programmed[slot] = programmed_part(images[slot]);
    }
    return records;
}

void record_update_begun(const UpdateRecords &records) {
    if (const int error = write_unfinished_update(records.boardIndex, records.update); error != 0) {
        stateFolderUnusable = true;
        std::fflush(stdout);
        std::fprintf(stderr,
                     "Board %d: cannot record this update in %s: %s; if it does not finish, a "
                     "verification will not know\n",
                     records.boardIndex, state_dir().c_str(), std::strerror(error));
    }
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
    if (entry.ok) {
        const std::vector<HistoryEntry> earlier = records.history.state == HistoryState::Read
                                                      ? records.history.entries
                                                      : std::vector<HistoryEntry>{};
        const WearVerdict verdict = judge_wear(entry, earlier);
        if (verdict.warning) {
            entry.wearWarning = true;
            print_wear_warning(records.boardIndex, verdict);
        }
    }
    if (const std::string error =
            record_update_in_history(records.boardIndex, records.history, entry);
        !error.empty() && !stateFolderUnusable) {
        std::fflush(stdout);
        std::fprintf(stderr, "Board %d: cannot write its history in %s: %s\n", records.boardIndex,
                     state_dir().c_str(), error.c_str());
    }
    return audit_figures(entry);
}
