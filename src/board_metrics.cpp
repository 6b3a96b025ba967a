// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The boards of the host gathered for the metrics.
#include "board_metrics.h"

#include "metrics.h"
#include "unreachable_board.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace {

constexpr unsigned MODULE_ID_BYTES = 4;
constexpr unsigned BITS_PER_BYTE = 8;
constexpr uint32_t BYTE_MASK = 0xFF;

char id_byte(uint32_t id, unsigned index) {
    return static_cast<char>((id >> ((MODULE_ID_BYTES - 1 - index) * BITS_PER_BYTE)) & BYTE_MASK);
}

// An id reads as a module only when all four of its characters are
// printable: an erased slot (0xFFFFFFFF), a zeroed one or noise gets empty
// labels.
bool is_printable_id(uint32_t id) {
    for (unsigned index = 0; index < MODULE_ID_BYTES; ++index) {
        if (!is_printable_ascii(id_byte(id, index))) {
            return false;
        }
    }
    return true;
}

// The labels of one slot, as the display names its module.
MetricsSlot metrics_slot(uint32_t id) {
    MetricsSlot slot;
    slot.moduleId = id;
    if (!is_printable_id(id)) {
        return slot;
    }
    slot.function = {id_byte(id, 0), id_byte(id, 1)};
    const char *function = module_function_name(static_cast<uint16_t>(id >> MODULE_ID_CODE_SHIFT));
    if (function == nullptr) {
        std::array<char, MODULE_DESCRIPTION_SIZE> unknown{};
        get_module_description_string(id, unknown.data());
        slot.functionName = unknown.data();
        return slot;
    }
    slot.functionName = function;
    slot.version = std::string{id_byte(id, 2), '.', id_byte(id, 3)};
    return slot;
}

MetricsBoard metrics_board(uint8_t index, uint32_t type) {
    MetricsBoard board;
    board.index = index;
    board.node = board_node_path(index);
    board.type = type;
    board.typeName = std::string(board_type_name(type));
    board.served = is_served_board_type(type);
    ModuleIds ids{};
    if (i_KORVEL_GetModulesId(index, ids.data()) == 0) {
        std::array<MetricsSlot, ZIRN_MODULE_SLOTS> slots;
        for (size_t slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
            slots[slot] = metrics_slot(ids[slot]);
        }
        board.slots = slots;
    }
    if (uses_lundra_flash_logic(static_cast<int>(type)) != 0) {
        const int version = i_LUNDRA_getMasterVersion(index);
        board.masterVersion = std::to_string(version / MASTER_VERSION_DIGIT_BASE) + "." +
                              std::to_string(version % MASTER_VERSION_DIGIT_BASE);
    }
    if (board.served) {
        board.unfinished = find_unfinished_update(index, type);
        board.inProgress = board.unfinished.state == RecordState::Recorded &&
                           update_in_progress(board.unfinished.record);
        board.history = read_history_by_record(index, board.unfinished);
        board.health = board_health(type, board.history);
    }
    return board;
}

// A board that did not answer, as far as the state folder tells of it: its
// record and history keep their families.
MetricsBoard unreachable_metrics_board(const UnreachableBoard &unreachable) {
    MetricsBoard board;
    board.index = unreachable.index;
    board.reachable = false;
    board.node = unreachable.node;
    board.type = unreachable.recordedType;
    board.served = true;
    board.unfinished = unreachable.unfinished;
    board.inProgress = unreachable.inProgress;
    board.history = unreachable.history;
    board.health = board_health(unreachable.recordedType, unreachable.history);
    return board;
}

} // namespace

bool print_board_metrics() {
    MetricsSnapshot snapshot;
    snapshot.version = SETZIRN_VERSION;
    for (unsigned index = 0; index < ZIRN_MAX_BOARDS; ++index) {
        const auto board = static_cast<uint8_t>(index);
        std::array<uint32_t, 2> type{};
        const int result = i_KORVEL_GetBoardType(board, type.data());
        const int requestError = errno;
        if (result == 0) {
            snapshot.boards.push_back(metrics_board(board, type[0]));
            continue;
        }
        if (_boardOpenErrors[board] != 0 && _boardOpenErrors[board] != ENOENT) {
            ++snapshot.unopened;
        }
        if (const auto unreachable = find_unreachable_board(board, result, requestError)) {
            snapshot.boards.push_back(unreachable_metrics_board(*unreachable));
        }
    }
    const std::string text = format_metrics(snapshot);
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A file written from a cut exposition must not replace a whole one.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}
