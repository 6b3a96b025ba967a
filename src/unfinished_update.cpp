// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The unfinished-update record: one small JSON file per board index in the
// state folder.
#include "unfinished_update.h"

#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "state_folder.h"

namespace {

using Json = nlohmann::ordered_json;

// Names the board's record file from its decimal index, so index 3 gives
// "board-3.unfinished-update.json"; writing, removing, finding and the notice all go through this
// name.
std::string record_name(uint8_t boardIndex) {
    return "board-" + std::to_string(boardIndex) + ".unfinished-update.json";
}

// Member order is kept by ordered_json. "started" is only for people reading the file;
// parse_record reads back "started_epoch". An absent login uid or start tick count is written as
// null, which parse_record turns back into none. sha256 is written as it stands, even when empty.
Json record_json(const UnfinishedUpdate &record) {
    Json slots = Json::array();
    for (const RecordedImage &image : record.slots) {
        slots.push_back({{"path", image.path}, {"bytes", image.bytes}, {"sha256", image.sha256}});
    }
    Json json;
    json["started"] = iso8601_utc(record.started);
    json["started_epoch"] = record.started;
    json["uid"] = record.uid;
    json["login_uid"] = record.loginUid ? Json(*record.loginUid) : Json(nullptr);
    json["user"] = record.user;
    json["pid"] = record.pid;
    json["pid_start_ticks"] = record.pidStartTicks ? Json(*record.pidStartTicks) : Json(nullptr);
    json["boot_id"] = record.bootId;
    json["version"] = record.version;
    json["board_type"] = record.boardType;
    json["slots"] = std::move(slots);
    json["loaded_slots"] = record.loadedSlots;
    return json;
}

// Slot numbers in the order the update loaded them; throws on anything
// else.
std::vector<uint8_t> loaded_slots(const Json &json) {
    // Rejects anything but an array of at most ZIRN_MODULE_SLOTS entries. A non-number entry
    // throws from get, and a number at or above ZIRN_MODULE_SLOTS throws out_of_range.
    // find_unfinished_update catches both and calls the record damaged.
    if (!json.is_array() || json.size() > ZIRN_MODULE_SLOTS) {
        throw std::out_of_range("loaded_slots");
    }
    std::vector<uint8_t> slots;
    for (const Json &slot : json) {
        const auto number = slot.get<unsigned>();
        if (number >= ZIRN_MODULE_SLOTS) {
            throw std::out_of_range("loaded_slots");
        }
        slots.push_back(static_cast<uint8_t>(number));
    }
    return slots;
}

// Throws on a member that is missing or of another type: the record is then
// damaged, and the caller says so.
UnfinishedUpdate parse_record(const Json &json) {
    // Every member read with at() must be present. at() throws on a missing member and get()
    // throws on a wrong type; the caller treats either as a damaged record. Only "loaded_slots"
    // may be absent.
    UnfinishedUpdate record;
    record.started = json.at("started_epoch").get<int64_t>();
    record.uid = json.at("uid").get<uint32_t>();
    if (!json.at("login_uid").is_null()) {
        record.loginUid = json.at("login_uid").get<uint32_t>();
    }
    record.user = json.at("user").get<std::string>();
    record.pid = json.at("pid").get<int64_t>();
    if (!json.at("pid_start_ticks").is_null()) {
        record.pidStartTicks = json.at("pid_start_ticks").get<uint64_t>();
    }
    record.bootId = json.at("boot_id").get<std::string>();
    record.version = json.at("version").get<std::string>();
    record.boardType = json.at("board_type").get<uint32_t>();
    const Json &slots = json.at("slots");
    // Exactly ZIRN_MODULE_SLOTS slot entries are required, so the loop below can index them
    // without bounds checks.
    if (!slots.is_array() || slots.size() != ZIRN_MODULE_SLOTS) {
        throw std::out_of_range("slots: four expected");
    }
    for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
        record.slots[slot].path = slots[slot].at("path").get<std::string>();
        record.slots[slot].bytes = slots[slot].at("bytes").get<uint64_t>();
        record.slots[slot].sha256 = slots[slot].at("sha256").get<std::string>();
    }
    // A record of an earlier version names no loaded slot.
    if (json.contains("loaded_slots")) {
        record.loadedSlots = loaded_slots(json.at("loaded_slots"));
    }
    return record;
}

// What the board runs after an update stopped with `loaded` PELLAN slots
// loaded (0 to 4); 0 on KORVEL and LUNDRA, which load nothing before the
// final reload.
std::string loaded_modules_consequence(size_t loaded) {
    // The text depends on how many slots were loaded. With loaded 2, last is "1": "modules 0 to 1
    // already run their new images, module 2 and after may still run their earlier ones;
    // update...". With loaded 4, the text says the final reload was not sent. Every result ends in
    // the action's newline.
    const std::string action = "update the board to load its images.\n";
    if (loaded == 0) {
        return "the FPGAs may still run the earlier modules; " + action;
    }
    const std::string last = std::to_string(loaded - 1);
    if (loaded >= ZIRN_MODULE_SLOTS) {
        return "modules 0 to " + last +
               " already run their new images; the board's final reload was not sent; " + action;
    }
    const std::string ran = loaded == 1 ? "module 0 already runs its new image"
                                        : "modules 0 to " + last + " already run their new images";
    return ran + ", module " + std::to_string(loaded) +
           " and after may still run their earlier ones; " + action;
}

} // namespace

// Takes the process id and its start ticks together, so that update_in_progress can later tell
// this process from one that reuses the id. loadedSlots is left empty for the update to fill.
UnfinishedUpdate describe_this_update(uint32_t boardType, const std::string &user, uint32_t uid,
                                      std::optional<uint32_t> loginUid,
                                      const std::array<RecordedImage, ZIRN_MODULE_SLOTS> &slots) {
    UnfinishedUpdate record;
    record.started = static_cast<int64_t>(std::time(nullptr));
    record.uid = uid;
    record.loginUid = loginUid;
    record.user = user;
    record.pid = static_cast<int64_t>(getpid());
    record.pidStartTicks = process_start_ticks(record.pid);
    record.bootId = current_boot_id();
    record.version = SETZIRN_VERSION;
    record.boardType = boardType;
    record.slots = slots;
    return record;
}

// The folder is made before anything is serialized, and its errno is returned as is.
int write_unfinished_update(uint8_t boardIndex, const UnfinishedUpdate &record) {
    const std::string dir = state_dir();
    if (const int error = make_state_dir(dir); error != 0) {
        return error;
    }
    // A path or a user name in another encoding than UTF-8 is kept with its
    // odd bytes replaced: the record must be written, and read back as JSON.
    std::string content;
    // Any throw from building or dumping the JSON becomes an errno, so the function never throws:
    // ENOMEM for allocation, EINVAL for anything else.
    try {
        content = record_json(record).dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    } catch (const std::exception &) {
        return EINVAL;
    }
    // durable true: the file and its folder are synced before this returns, so the record is on
    // disk before the caller goes on.
    return write_state_file(dir, record_name(boardIndex), content, true);
}

int remove_unfinished_update(uint8_t boardIndex) {
    return remove_state_file(state_dir(), record_name(boardIndex));
}

// The steps run in order, and the first failure decides the result. Nothing there gives None, the
// default. A read error, text that is not a JSON object, or a member that fails to parse gives
// Unreadable. Otherwise the board type decides Recorded or Stale. A stale record is still
// returned, so stale_update_notice can name its type.
RecordLookup find_unfinished_update(uint8_t boardIndex, uint32_t boardType) {
    RecordLookup lookup;
    const StateFileRead file =
        read_state_file(state_dir(), record_name(boardIndex), UNFINISHED_UPDATE_MAX_BYTES);
    if (!file.exists) {
        return lookup;
    }
    if (!file.error.empty()) {
        lookup.state = RecordState::Unreadable;
        lookup.error = file.error;
        return lookup;
    }
    // Parsing without exceptions marks bad text as discarded instead of throwing.
    const Json json = Json::parse(file.content, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        lookup.state = RecordState::Unreadable;
        lookup.error = "it is damaged";
        return lookup;
    }
    try {
        lookup.record = parse_record(json);
    } catch (const Json::exception &) {
        lookup.state = RecordState::Unreadable;
        lookup.error = "it is damaged";
        return lookup;
    } catch (const std::out_of_range &) {
        lookup.state = RecordState::Unreadable;
        lookup.error = "it is damaged";
        return lookup;
    }
    lookup.state =
        lookup.record.boardType == boardType ? RecordState::Recorded : RecordState::Stale;
    return lookup;
}

// The boot id is checked first, because start ticks count from boot and could match by chance on
// another boot. An empty boot id or missing ticks, on either side, means not in progress.
bool update_in_progress(const UnfinishedUpdate &record) {
    if (record.bootId.empty() || record.bootId != current_boot_id()) {
        return false;
    }
    const std::optional<uint64_t> started = process_start_ticks(record.pid);
    return started && record.pidStartTicks && *started == *record.pidStartTicks;
}

// Only a Recorded record can say that its process is still alive; an Unreadable one still counts
// but is never treated as under way.
BoardHistory read_history_by_record(uint8_t boardIndex, const RecordLookup &lookup) {
    BoardHistory history = read_board_history(boardIndex);
    read_newest_entry_by_record(history, lookup.counts(),
                                lookup.state == RecordState::Recorded &&
                                    update_in_progress(lookup.record));
    return history;
}

// An Unreadable record yields the same members as a readable one, all null, plus "error", so
// readers see one shape. A readable one turns an empty user or an empty sha256 into null.
Json unfinished_update_json(const RecordLookup &lookup) {
    if (!lookup.counts()) {
        return nullptr;
    }
    Json json;
    if (lookup.state == RecordState::Unreadable) {
        for (const char *member :
             {"started", "uid", "user", "pid", "version", "slots", "loaded_slots"}) {
            json[member] = nullptr;
        }
        // No process of an unreadable record can be told alive.
        json["in_progress"] = false;
        json["error"] = lookup.error;
        return json;
    }
    const UnfinishedUpdate &record = lookup.record;
    Json slots = Json::array();
    for (const RecordedImage &image : record.slots) {
        slots.push_back({{"path", image.path},
                         {"bytes", image.bytes},
                         {"sha256", image.sha256.empty() ? Json(nullptr) : Json(image.sha256)}});
    }
    json["started"] = iso8601_utc(record.started);
    json["uid"] = record.uid;
    json["user"] = record.user.empty() ? Json(nullptr) : Json(record.user);
    json["pid"] = record.pid;
    json["version"] = record.version;
    json["slots"] = std::move(slots);
    json["loaded_slots"] = record.loadedSlots;
    json["in_progress"] = update_in_progress(record);
    return json;
}

// Expects a record that counts. An Unreadable record gives no loaded slots, so the notice falls
// back to the zero-slot wording that the earlier modules may still run.
std::string unfinished_update_notice(uint8_t boardIndex, const RecordLookup &lookup) {
    const std::string board = "Board " + std::to_string(boardIndex) + ": ";
    const std::string consequence = loaded_modules_consequence(0);
    if (lookup.state == RecordState::Unreadable) {
        return board + "an update may not have finished: its record " + state_dir() + "/" +
               record_name(boardIndex) + " cannot be read (" + lookup.error + "); " + consequence;
    }
    const UnfinishedUpdate &record = lookup.record;
    const std::string who = record.user.empty() ? "uid " + std::to_string(record.uid) : record.user;
    return board + "the update started " + iso8601_utc(record.started) + " by " + who +
           " did not finish: " + loaded_modules_consequence(record.loadedSlots.size());
}

// Compares the type stored in the record with the type the board reports now. The line says the
// record is ignored.
std::string stale_update_notice(uint8_t boardIndex, const RecordLookup &lookup,
                                uint32_t boardType) {
    return "Board " + std::to_string(boardIndex) + ": the record of an unfinished update of " +
           "a board of type " + std::to_string(lookup.record.boardType) +
           " is stale: the board at this index is of type " + std::to_string(boardType) +
           " now; it is ignored.\n";
}
