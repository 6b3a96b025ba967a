// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The board members of the JSON documents.
#include "board_document.h"

#include <string>

namespace {

// Two characters of a module id as a string; null when one of them is not
// printable ASCII, as a zero byte or 0xFF of an empty slot.
JsonDocument character_pair_json(char first, char second, const char *between) {
    if (!is_printable_ascii(first) || !is_printable_ascii(second)) {
        return nullptr;
    }
    return std::string(1, first) + between + std::string(1, second);
}

// One slot as the display shows it. The function's name is the
// description without its version, which has a member of its own; a code
// outside the table has the display's "UNKNOWN 0x...." text and no version.
JsonDocument module_json(unsigned slot, uint32_t id) {
    const auto byte_at = [id](unsigned shift) { return static_cast<char>(id >> shift); };
    const auto code = static_cast<uint16_t>(id >> MODULE_ID_CODE_SHIFT);
    const char *function = module_function_name(code);
    char unknown[MODULE_DESCRIPTION_SIZE] = {};
    if (function == nullptr) {
        get_module_description_string(id, unknown);
    }
    JsonDocument module;
    module["slot"] = slot;
    module["module_id"] = id;
    module["function"] = character_pair_json(byte_at(24), byte_at(16), "");
    module["function_name"] = function != nullptr ? function : unknown;
    module["version"] = function != nullptr
                            ? character_pair_json(byte_at(MODULE_ID_MAJOR_SHIFT), byte_at(0), ".")
                            : JsonDocument(nullptr);
    return module;
}
} // namespace

JsonDocument board_identity_json(uint8_t index, uint32_t type) {
    JsonDocument board;
    board["index"] = index;
    board["type"] = type;
    board["type_name"] = board_type_name(type);
    return board;
}

// The board member of the display and the verification: null slots when
// the module ids could not be read.
JsonDocument board_json(const BoardReport &report) {
    JsonDocument board = board_identity_json(report.index, report.type);
    if (report.masterVersion) {
        board["master_version"] =
            std::to_string(*report.masterVersion / MASTER_VERSION_DIGIT_BASE) + "." +
            std::to_string(*report.masterVersion % MASTER_VERSION_DIGIT_BASE);
    }
    if (report.modules) {
        JsonDocument slots = JsonDocument::array();
        for (unsigned slot = 0; slot < ZIRN_MODULE_SLOTS; ++slot) {
            slots.push_back(module_json(slot, (*report.modules)[slot]));
        }
        board["slots"] = std::move(slots);
    } else {
        board["slots"] = nullptr;
    }
    return board;
}

// The board type is one word, but the request's size field says 8 bytes: the
