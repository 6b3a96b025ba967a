// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The board's history file: read, judged and written.
#include "board_history.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "state_folder.h"
#include "wear_rules.h"

namespace {

using Json = nlohmann::ordered_json;

// Divides erase_datasheet_max_us in datasheet_max_ms, so 2,500,000 µs becomes 2500 ms.
constexpr int64_t MICROS_PER_MILLI = 1000;
// Appended to the history's path when a damaged history is renamed aside; the rename replaces an
// earlier file of that name.
constexpr std::string_view DAMAGED_SUFFIX = ".damaged";
// parse_history throws on any other format value, so such a file reads as Damaged and is set aside
// at the next write.
constexpr int HISTORY_FORMAT = 1;

// The uint8_t is promoted to int by std::to_string, so board 3 gives "board-3.history.json", not a
// raw character.
std::string history_name(uint8_t boardIndex) {
    return "board-" + std::to_string(boardIndex) + ".history.json";
}

// An absent value is written as JSON null, which optional_member reads back as std::nullopt.
Json optional_json(const std::optional<int64_t> &value) {
    return value ? Json(*value) : Json(nullptr);
}

// A missing member throws from at(), a null gives std::nullopt, and a non-number throws from get;
// every throw ends in read_board_history's catch.
std::optional<int64_t> optional_member(const Json &json, const char *name) {
    const Json &value = json.at(name);
    if (value.is_null()) {
        return std::nullopt;
    }
    return value.get<int64_t>();
}

// An empty sha256 or programmed_sha256 is written as null, and parse_slot turns null back into an
// empty string, so a slot survives a write and a read unchanged.
Json slot_json(const HistorySlot &slot) {
    Json json;
    json["path"] = slot.path;
    json["bytes"] = slot.bytes;
    json["sha256"] = slot.sha256.empty() ? Json(nullptr) : Json(slot.sha256);
    json["erase_ms"] = optional_json(slot.eraseMs);
    json["program_ms"] = optional_json(slot.programMs);
    json["verify_ms"] = optional_json(slot.verifyMs);
    json["load_ms"] = optional_json(slot.loadMs);
    json["programmed_bytes"] = slot.programmedBytes ? Json(*slot.programmedBytes) : Json(nullptr);
    json["programmed_sha256"] =
        slot.programmedSha256.empty() ? Json(nullptr) : Json(slot.programmedSha256);
    return json;
}

// Every member up to load_ms must be present; only the two programmed members may be missing.
HistorySlot parse_slot(const Json &json) {
    HistorySlot slot;
    slot.path = json.at("path").get<std::string>();
    slot.bytes = json.at("bytes").get<uint64_t>();
    slot.sha256 = json.at("sha256").is_null() ? "" : json.at("sha256").get<std::string>();
    slot.eraseMs = optional_member(json, "erase_ms");
    slot.programMs = optional_member(json, "program_ms");
    slot.verifyMs = optional_member(json, "verify_ms");
    slot.loadMs = optional_member(json, "load_ms");
    // Added within format 1: an older entry has neither.
    if (json.contains("programmed_bytes") && !json.at("programmed_bytes").is_null()) {
        slot.programmedBytes = json.at("programmed_bytes").get<uint64_t>();
    }
    if (json.contains("programmed_sha256") && !json.at("programmed_sha256").is_null()) {
        slot.programmedSha256 = json.at("programmed_sha256").get<std::string>();
    }
    return slot;
}

// The words of an entry's result; the first three are written, the last
// two only read into a document.
constexpr std::array<std::pair<HistoryResult, std::string_view>, 5> HISTORY_RESULT_WORDS = {{
    {HistoryResult::Ok, "ok"},
    {HistoryResult::Failed, "failed"},
    {HistoryResult::Unfinished, "unfinished"},
    {HistoryResult::InProgress, "in_progress"},
    {HistoryResult::Reloaded, "reloaded"},
}};

// Each HistoryResult value appears in HISTORY_RESULT_WORDS, so the "failed" fallback is reached
// only by a value outside the enum.
std::string_view history_result_word(HistoryResult result) {
    for (const auto &[value, word] : HISTORY_RESULT_WORDS) {
        if (value == result) {
            return word;
        }
    }
    return "failed";
}

// `ok` decides between success and failure; `result` tells the other
// readings apart.
HistoryResult entry_result(const HistoryEntry &entry) {
    // `ok` overrides `result`: ok true with result Failed gives Ok, and ok false with result Ok
    // gives Failed.
    if (entry.ok) {
        return HistoryResult::Ok;
    }
    return entry.result == HistoryResult::Ok ? HistoryResult::Failed : entry.result;
}

// A word of another tool's making is no success.
HistoryResult history_result(std::string_view word) {
    // A stored in_progress is read as Unfinished, so whether its process still runs is decided
    // again by read_newest_entry_by_record; an unknown word gives Failed.
    for (const auto &[value, known] : HISTORY_RESULT_WORDS) {
        if (known == word) {
            return value == HistoryResult::InProgress ? HistoryResult::Unfinished : value;
        }
    }
    return HistoryResult::Failed;
}

// A name's index is its EraseFigure value (erase 0, chip_erase 1, slot 2); parse_erase_figure and
// baseline_json cast between the two, so this order must match the enum.
constexpr std::array<std::string_view, 3> ERASE_FIGURE_NAMES = {"erase", "chip_erase", "slot"};
constexpr std::string_view BASELINE_FROM_HISTORY = "history";
constexpr std::string_view BASELINE_FROM_FIRST_UPDATES = "first_updates";

// true gives "history", false "first_updates"; parse_baseline reads any word other than "history"
// as false.
std::string_view baseline_from_name(bool fromHistory) {
    return fromHistory ? BASELINE_FROM_HISTORY : BASELINE_FROM_FIRST_UPDATES;
}

// The members of the wear rules, which a history of an earlier release does
// not have: their absence marks its entries.
void parse_wear_members(const Json &json, HistoryEntry &entry) {
    // Without wear_rules the entry keeps the defaults of every wear member, and history_entry_json
    // leaves them out again on the next write.
    if (!json.contains("wear_rules")) {
        entry.earlierRelease = true;
        return;
    }
    entry.chipEraseMs = optional_member(json, "chip_erase_ms");
    // Once wear_rules is present, wait_limit_ratio must be too: a missing member throws, a null
    // gives no ratio.
    const Json &ratio = json.at("wait_limit_ratio");
    entry.waitLimitRatio =
        ratio.is_null() ? std::nullopt : std::optional<double>(ratio.get<double>());
    entry.wearRules = wear_rules_from_names(json.at("wear_rules").get<std::vector<std::string>>());
}

// An unknown name throws out_of_range, which makes the whole history Damaged.
EraseFigure parse_erase_figure(const std::string &name) {
    for (size_t i = 0; i < ERASE_FIGURE_NAMES.size(); ++i) {
        if (name == ERASE_FIGURE_NAMES[i]) {
            return static_cast<EraseFigure>(i);
        }
    }
    throw std::out_of_range("figure");
}

// slot and sectors are read only for a Slot figure, and a slot of ZIRN_MODULE_SLOTS or more
// throws, so a parsed slot index always lies inside the board's slots.
EraseBaseline parse_baseline(const Json &json) {
    EraseBaseline baseline;
    baseline.boardType = json.at("board_type").get<uint32_t>();
    for (const Json &erase : json.at("erases")) {
        BaselineErase figure;
        figure.figure = parse_erase_figure(erase.at("figure").get<std::string>());
        if (figure.figure == EraseFigure::Slot) {
            figure.slot = erase.at("slot").get<unsigned>();
            figure.sectors = erase.at("sectors").get<uint64_t>();
            if (figure.slot >= ZIRN_MODULE_SLOTS) {
                throw std::out_of_range("slot");
            }
        }
        figure.eraseMs = erase.at("erase_ms").get<int64_t>();
        figure.fromHistory = erase.at("baseline_from").get<std::string>() == BASELINE_FROM_HISTORY;
        baseline.erases.push_back(figure);
    }
    return baseline;
}

// Throws on anything the tool would not have written.
HistoryEntry parse_entry(const Json &json) {
    // `ok` is not stored in the file: it is true only when the result word is "ok".
    HistoryEntry entry;
    entry.started = json.at("started_epoch").get<int64_t>();
    entry.uid = json.at("uid").get<uint32_t>();
    entry.user = json.at("user").is_null() ? "" : json.at("user").get<std::string>();
    entry.result = history_result(json.at("result").get<std::string>());
    entry.ok = entry.result == HistoryResult::Ok;
    entry.exitCode = json.at("exit").get<int>();
    entry.boardType = json.at("board_type").get<uint32_t>();
    const Json &slots = json.at("slots");
    // Exactly ZIRN_MODULE_SLOTS slots are required, so every element of entry.slots is filled from
    // the file.
    if (!slots.is_array() || slots.size() != ZIRN_MODULE_SLOTS) {
        throw std::out_of_range("slots");
    }
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        entry.slots[slot] = parse_slot(slots[slot]);
    }
    entry.eraseMs = optional_member(json, "erase_ms");
    entry.leftoverMs = optional_member(json, "leftover_erase_ms");
    entry.reloadMs = optional_member(json, "reload_ms");
    entry.retries = json.at("retries").get<int64_t>();
    entry.slowestWaitMs = optional_member(json, "slowest_wait_ms");
    entry.slowestWaitLimitMs = optional_member(json, "slowest_wait_limit_ms");
    entry.wearWarning = json.at("wear_warning").get<bool>();
    parse_wear_members(json, entry);
    return entry;
}

std::vector<HistoryEntry> parse_history(const std::string &content,
                                        std::optional<EraseBaseline> &baseline) {
    // A parse error throws like every other check here; read_board_history catches them all.
    const Json json = Json::parse(content);
    if (json.at("format").get<int>() != HISTORY_FORMAT) {
        throw std::out_of_range("format");
    }
    const Json &updates = json.at("updates");
    // More entries than HISTORY_ENTRIES_MAX is not something record_update_in_history writes, so
    // it throws.
    if (!updates.is_array() || updates.size() > HISTORY_ENTRIES_MAX) {
        throw std::out_of_range("updates");
    }
    std::vector<HistoryEntry> entries;
    for (const Json &update : updates) {
        entries.push_back(parse_entry(update));
    }
    // Without a baseline member the out parameter is left as it was.
    if (json.contains("baseline")) {
        baseline = parse_baseline(json.at("baseline"));
    }
    return entries;
}

// Sorts its own copy. {40, 10, 30} gives 30; {10, 20, 30, 40} gives (20 + 30) / 2 = 25. Callers
// pass at least WEAR_BASELINE_MIN values.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The datasheet's maximum erase for the board type, converted from microseconds to milliseconds.
double datasheet_max_ms(uint32_t boardType) {
    return static_cast<double>(erase_datasheet_max_us(boardType)) /
           static_cast<double>(MICROS_PER_MILLI);
}

// The erases of the earlier successful updates that a new one compares with:
// the board's one erase, or on PELLAN a slot's erase of an image of the same
// size (an EPCS erase takes as long as the sectors the image needs).
std::vector<double> usual_erases(const std::vector<HistoryEntry> &earlier, uint32_t boardType,
                                 int slot, uint64_t bytes) {
    // Skips failed updates and those of another board type. A slot of -1 collects the board's
    // erase; otherwise the slot's erase counts only for an image of exactly `bytes`, so 1,048,576
    // does not match 1,048,577.
    std::vector<double> erases;
    for (const HistoryEntry &entry : earlier) {
        if (!entry.ok || entry.boardType != boardType) {
            continue;
        }
        if (slot < 0) {
            if (entry.eraseMs) {
                erases.push_back(static_cast<double>(*entry.eraseMs));
            }
            continue;
        }
        const HistorySlot &same = entry.slots[static_cast<size_t>(slot)];
        if (same.eraseMs && same.bytes == bytes) {
            erases.push_back(static_cast<double>(*same.eraseMs));
        }
    }
    return erases;
}

// One erase against its usual ones; no verdict without enough of them.
std::optional<WearVerdict> judge_one(double erasedMs, const std::vector<double> &usual,
                                     uint32_t boardType, int slot) {
    // With a median of 300 ms and WEAR_WARNING_RATIO 2.0, 601 ms warns and exactly 600 ms does
    // not.
    if (usual.size() < WEAR_BASELINE_MIN) {
        return std::nullopt;
    }
    WearVerdict verdict;
    verdict.erasedMs = erasedMs;
    verdict.usualMs = median(usual);
    verdict.datasheetMaxMs = datasheet_max_ms(boardType);
    verdict.slot = slot;
    verdict.warning = erasedMs > WEAR_WARNING_RATIO * verdict.usualMs;
    return verdict;
}

// A denominator of zero or less gives 0, so a verdict whose median is 0 never counts as standing
// out.
double ratio(double value, double to) {
    return to > 0 ? value / to : 0;
}

// The erase against the median of the earlier successful updates.
BoardHealth usual_health(uint32_t boardType, const BoardHistory &history);

} // namespace

// A missing file leaves the state Missing with no entries. The state is set to Damaged before any
// check, so each early return after that reports Damaged.
BoardHistory read_board_history(uint8_t boardIndex) {
    BoardHistory history;
    const StateFileRead file =
        read_state_file(state_dir(), history_name(boardIndex), HISTORY_MAX_BYTES);
    if (!file.exists) {
        return history;
    }
    history.state = HistoryState::Damaged;
    if (!file.error.empty()) {
        history.error = file.error;
        return history;
    }
    try {
        history.entries = parse_history(file.content, history.baseline);
    } catch (const std::exception &) {
        // Entries parsed before the throw are cleared, so a Damaged history never carries part of
        // its file.
        history.error = "it is damaged";
        history.entries.clear();
        history.baseline.reset();
        return history;
    }
    history.state = HistoryState::Read;
    return history;
}

std::string record_update_in_history(uint8_t boardIndex, const BoardHistory &before,
                                     const HistoryEntry &entry, bool durable) {
    // The folder is made before anything is renamed or written; an error number becomes its
    // strerror text.
    const std::string dir = state_dir();
    if (const int error = make_state_dir(dir); error != 0) {
        return std::strerror(error);
    }
    const std::string name = history_name(boardIndex);
    // A Damaged history's entries are not copied, so the new file holds only this entry. ENOENT is
    // tolerated because a file that is gone needs no setting aside.
    if (before.state == HistoryState::Damaged) {
        const std::string path = dir + "/" + name;
        const std::string aside = path + std::string(DAMAGED_SUFFIX);
        if (std::rename(path.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
            return std::string("the damaged history cannot be set aside: ") + std::strerror(errno);
        }
    }
    // Newest first: with 64 earlier entries, the new entry and the 63 newest are kept and the
    // oldest is dropped.
    Json updates = Json::array();
    updates.push_back(history_entry_json(entry));
    if (before.state == HistoryState::Read) {
        for (const HistoryEntry &earlier : before.entries) {
            if (updates.size() == HISTORY_ENTRIES_MAX) {
                break;
            }
            updates.push_back(history_entry_json(earlier));
        }
    }
    Json document = {{"format", HISTORY_FORMAT}, {"board", boardIndex}, {"updates", updates}};
    // The baseline is carried over unchanged; a Damaged history has none, so a fresh file starts
    // without one.
    if (before.baseline) {
        document["baseline"] = baseline_json(*before.baseline);
    }
    // Odd bytes of a path or a name are replaced: the history stays JSON.
    const std::string content = document.dump(1, ' ', false, Json::error_handler_t::replace) + "\n";
    if (const int error = write_state_file(dir, name, content, durable); error != 0) {
        return std::strerror(error);
    }
    return {};
}

// Changes only the in-memory result of the newest entry, and only when it reads Unfinished. No
// standing record gives Reloaded; a standing record with a live process gives InProgress; a
// standing record whose process is gone stays Unfinished.
void read_newest_entry_by_record(BoardHistory &history, bool recordStands, bool processAlive) {
    if (history.entries.empty() ||
        entry_result(history.entries.front()) != HistoryResult::Unfinished) {
        return;
    }
    HistoryResult &result = history.entries.front().result;
    if (!recordStands) {
        result = HistoryResult::Reloaded;
    } else if (processAlive) {
        result = HistoryResult::InProgress;
    }
}

// Reloaded counts as success because the driver took the reload; only the report was missing.
bool history_entry_succeeded(const HistoryEntry &entry) {
    const HistoryResult result = entry_result(entry);
    return result == HistoryResult::Ok || result == HistoryResult::Reloaded;
}

// Entries are newest first, so the first one not InProgress is the newest that ended.
const HistoryEntry *newest_ended_entry(const BoardHistory &history) {
    for (const HistoryEntry &entry : history.entries) {
        if (entry_result(entry) != HistoryResult::InProgress) {
            return &entry;
        }
    }
    return nullptr;
}

// An entry with the board's erase is judged on it alone (slot -1); too few earlier erases give the
// default verdict, with no warning.
WearVerdict judge_wear(const HistoryEntry &entry, const std::vector<HistoryEntry> &earlier) {
    if (entry.eraseMs) {
        const auto usual = usual_erases(earlier, entry.boardType, -1, 0);
        return judge_one(static_cast<double>(*entry.eraseMs), usual, entry.boardType, -1)
            .value_or(WearVerdict{});
    }
    // PELLAN: the slot that stands out most against its own usual erase.
    WearVerdict worst;
    double worstRatio = 0;
    // Slot 0 at 600/300 = 2.0 and slot 2 at 500/200 = 2.5 pick slot 2; a tie keeps the lower slot,
    // and no judged slot leaves slot -1.
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        const HistorySlot &now = entry.slots[slot];
        if (!now.eraseMs) {
            continue;
        }
        const auto usual =
            usual_erases(earlier, entry.boardType, static_cast<int>(slot), now.bytes);
        const auto verdict = judge_one(static_cast<double>(*now.eraseMs), usual, entry.boardType,
                                       static_cast<int>(slot));
        if (verdict && ratio(verdict->erasedMs, verdict->usualMs) > worstRatio) {
            worstRatio = ratio(verdict->erasedMs, verdict->usualMs);
            worst = *verdict;
        }
    }
    return worst;
}

// usual_health fills the erase against the median, then add_wear_health adds the wear rules' view
// to the same structure.
BoardHealth board_health(uint32_t boardType, const BoardHistory &history) {
    BoardHealth health = usual_health(boardType, history);
    add_wear_health(health, boardType, history);
    return health;
}

namespace {

BoardHealth usual_health(uint32_t boardType, const BoardHistory &history) {
    BoardHealth health;
    // An update in progress has measured nothing yet: the health is the
    // last one's that ended.
    const HistoryEntry *newest = newest_ended_entry(history);
    // A missing or damaged history, or one with only an update in progress, gives all nulls and no
    // warning.
    if (history.state != HistoryState::Read || newest == nullptr) {
        return health;
    }
    const HistoryEntry &last = *newest;
    // The earlier entries are those after the newest ended one, so an update in progress never
    // serves as its own baseline.
    const std::vector<HistoryEntry> earlier(
        history.entries.begin() + (newest - history.entries.data()) + 1, history.entries.end());
    health.wearWarning = last.wearWarning;
    health.datasheetMaxMs = datasheet_max_ms(boardType);
    // The median is set only with at least WEAR_BASELINE_MIN earlier erases; otherwise only this
    // erase is shown.
    if (last.eraseMs) {
        health.eraseMs = static_cast<double>(*last.eraseMs);
        const auto usual = usual_erases(earlier, boardType, -1, 0);
        if (usual.size() >= WEAR_BASELINE_MIN) {
            health.eraseMedianMs = median(usual);
        }
        return health;
    }
    // PELLAN: the slot that stands out most, as the warning judges it.
    const WearVerdict verdict = judge_wear(last, earlier);
    // A slot of 0 or more means some slot had enough earlier erases to be judged.
    if (verdict.slot >= 0) {
        health.eraseMs = verdict.erasedMs;
        health.eraseMedianMs = verdict.usualMs;
        return health;
    }
    // No slot could be judged: the longest slot erase is shown and the median stays null.
    std::optional<int64_t> longest;
    for (const HistorySlot &slot : last.slots) {
        if (slot.eraseMs && (!longest || *slot.eraseMs > *longest)) {
            longest = slot.eraseMs;
        }
    }
    if (longest) {
        health.eraseMs = static_cast<double>(*longest);
    }
    return health;
}

} // namespace

// "started" is written as readable text beside started_epoch; parse_entry reads only
// started_epoch.
Json history_entry_json(const HistoryEntry &entry) {
    Json slots = Json::array();
    for (const HistorySlot &slot : entry.slots) {
        slots.push_back(slot_json(slot));
    }
    Json json;
    json["started"] = iso8601_utc(entry.started);
    json["started_epoch"] = entry.started;
    json["uid"] = entry.uid;
    json["user"] = entry.user.empty() ? Json(nullptr) : Json(entry.user);
    // entry_result lets `ok` override `result`, so what is written agrees with the `ok` flag.
    json["result"] = history_result_word(entry_result(entry));
    json["exit"] = entry.exitCode;
    json["board_type"] = entry.boardType;
    json["slots"] = std::move(slots);
    json["erase_ms"] = optional_json(entry.eraseMs);
    json["leftover_erase_ms"] = optional_json(entry.leftoverMs);
    json["reload_ms"] = optional_json(entry.reloadMs);
    json["retries"] = entry.retries;
    json["slowest_wait_ms"] = optional_json(entry.slowestWaitMs);
    json["slowest_wait_limit_ms"] = optional_json(entry.slowestWaitLimitMs);
    json["wear_warning"] = entry.wearWarning;
    // Leaving out wear_rules keeps the entry marked as an earlier release's when it is read again.
    if (entry.earlierRelease) {
        return json; // still marked as its release wrote it, for the baseline
    }
    json["chip_erase_ms"] = optional_json(entry.chipEraseMs);
    json["wait_limit_ratio"] = entry.waitLimitRatio ? Json(*entry.waitLimitRatio) : Json(nullptr);
    json["wear_rules"] = wear_rule_names(entry.wearRules);
    return json;
}

// Writes the members parse_baseline reads; slot and sectors only for a Slot figure.
Json baseline_json(const EraseBaseline &baseline) {
    Json erases = Json::array();
    for (const BaselineErase &erase : baseline.erases) {
        Json json;
        // The figure's enum value is its index in ERASE_FIGURE_NAMES.
        json["figure"] = ERASE_FIGURE_NAMES[static_cast<size_t>(erase.figure)];
        if (erase.figure == EraseFigure::Slot) {
            json["slot"] = erase.slot;
            json["sectors"] = erase.sectors;
        }
        json["erase_ms"] = erase.eraseMs;
        json["baseline_from"] = baseline_from_name(erase.fromHistory);
        erases.push_back(std::move(json));
    }
    return {{"board_type", baseline.boardType}, {"erases", std::move(erases)}};
}

// Entries keep their newest-first order.
Json history_json(const BoardHistory &history) {
    Json entries = Json::array();
    for (const HistoryEntry &entry : history.entries) {
        entries.push_back(history_entry_json(entry));
    }
    return entries;
}

// A ratio is given only when both values exist and the denominator is above 0: an erase of 900 ms
// beside a median of 300 ms gives 3.0.
Json health_json(const BoardHealth &health) {
    const auto number = [](const std::optional<double> &value) {
        return value ? Json(*value) : Json(nullptr);
    };
    const bool both = health.eraseMs && health.eraseMedianMs && *health.eraseMedianMs > 0;
    const bool sheet = health.eraseMs && health.datasheetMaxMs && *health.datasheetMaxMs > 0;
    Json json;
    json["erase_ms"] = number(health.eraseMs);
    json["erase_median_ms"] = number(health.eraseMedianMs);
    // The datasheet maximum is shown only beside a measured erase.
    json["datasheet_max_ms"] = number(health.eraseMs ? health.datasheetMaxMs : std::nullopt);
    json["ratio_to_median"] = both ? Json(*health.eraseMs / *health.eraseMedianMs) : Json(nullptr);
    json["ratio_to_datasheet"] =
        sheet ? Json(*health.eraseMs / *health.datasheetMaxMs) : Json(nullptr);
    json["wear_warning"] = health.wearWarning;
    // The baseline ratio uses the erase the wear rules judged, which can differ from eraseMs
    // (KORVEL's chip erase, a PELLAN slot).
    const bool baselined = health.judgedEraseMs && health.baselineMs && *health.baselineMs > 0;
    json["chip_erase_ms"] = number(health.chipEraseMs);
    json["erase_baseline_ms"] = number(health.baselineMs);
    json["ratio_to_baseline"] =
        baselined ? Json(*health.judgedEraseMs / *health.baselineMs) : Json(nullptr);
    // baseline_from is null whenever there is no baseline to have come from somewhere.
    json["baseline_from"] =
        health.baselineMs ? Json(baseline_from_name(health.baselineFromHistory)) : Json(nullptr);
    json["wait_limit_ratio"] = number(health.waitLimitRatio);
    json["wear_rules"] = wear_rule_names(health.wearRules);
    Json slots = Json::array();
    for (const SlotHealth &slot : health.slots) {
        // Each slot's ratio follows the same rule: null unless its baseline is present and above
        // 0.
        const bool slotBaselined = slot.baselineMs && *slot.baselineMs > 0;
        slots.push_back(
            {{"slot", slot.slot},
             {"sectors", slot.sectors},
             {"erase_ms", slot.eraseMs},
             {"erase_baseline_ms", number(slot.baselineMs)},
             {"ratio_to_baseline",
              slotBaselined ? Json(slot.eraseMs / *slot.baselineMs) : Json(nullptr)},
             {"baseline_from", slot.baselineMs ? Json(baseline_from_name(slot.baselineFromHistory))
                                               : Json(nullptr)}});
    }
    json["slots"] = std::move(slots);
    return json;
}
