// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// The seven board variants that the tests, the benchmarks and the fuzzers
// go through: each board type, and where one type answers in two ways that
// take the engine down different paths (a KORVEL flash part that erases by
// chip or by sector, a LUNDRA master version that puts the images in layout
// A or B), each way. A variant is a board type and the one rack setting that
// makes it.
#ifndef SETZIRN_TESTS_BOARD_VARIANTS_H
#define SETZIRN_TESTS_BOARD_VARIANTS_H

#include <array>
#include <cstdint>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace variants {

// The tool's three flash engines.
enum class Engine : uint8_t { Korvel, Lundra, Pellan };

inline constexpr const char *engine_name(Engine engine) {
    switch (engine) {
    case Engine::Korvel:
        return "KORVEL";
    case Engine::Lundra:
        return "LUNDRA";
    case Engine::Pellan:
        return "PELLAN";
    }
    return "?";
}

struct BoardVariant {
    const char *name;  // in test names and folders: "korvel_10k10_chip"
    const char *title; // in documents: "KORVEL 10K10, flash id 0x01 (chip erase)"
    uint32_t type;     // what the board answers to GET_BOARD_TYPE
    Engine engine;
    std::string_view setting; // the rack setting that makes the variant, or ""
    std::string_view value;
    bool korvel_sector_erase; // the flash part erases sector by sector
    bool lundra_layout_b;     // master version 20 and above
};

inline constexpr std::array<BoardVariant, 7> kBoardVariants = {{
    {"korvel_10k10_chip", "KORVEL 10K10, flash id 0x01 (chip erase)", 0, Engine::Korvel, "flash_id",
     "0x01", false, false},
    {"korvel_10k10_sector", "KORVEL 10K10, flash id 0x40 (sector erase)", 0, Engine::Korvel,
     "flash_id", "0x40", true, false},
    {"korvel_10k20_chip", "KORVEL 10K20, flash id 0x01 (chip erase)", 1, Engine::Korvel, "flash_id",
     "0x01", false, false},
    {"korvel_10k20_sector", "KORVEL 10K20, flash id 0x40 (sector erase)", 1, Engine::Korvel,
     "flash_id", "0x40", true, false},
    {"lundra_a", "LUNDRA, master 0x3139 (1.9, layout A)", 3, Engine::Lundra, "master", "0x3139",
     false, false},
    {"lundra_b", "LUNDRA, master 0x3231 (2.1, layout B)", 3, Engine::Lundra, "master", "0x3231",
     false, true},
    {"pellan", "PELLAN, master 0x3231 (2.1)", 4, Engine::Pellan, "", "", false, false},
}};

// `options` with the rack setting that makes the variant, where it has one.
inline std::map<std::string, std::string>
with_variant_setting(const BoardVariant &variant, std::map<std::string, std::string> options = {}) {
    if (!variant.setting.empty()) {
        options.emplace(variant.setting, variant.value);
    }
    return options;
}

// A variant in test names and failure messages: its name.
inline void PrintTo(const BoardVariant &variant, std::ostream *os) {
    *os << variant.name;
}

// The row of that name; a name not in the table is a fault of the test that
// asks.
inline const BoardVariant &board_variant(std::string_view name) {
    for (const BoardVariant &variant : kBoardVariants) {
        if (name == variant.name) {
            return variant;
        }
    }
    throw std::out_of_range("no board variant " + std::string(name));
}

} // namespace variants

#endif // SETZIRN_TESTS_BOARD_VARIANTS_H
