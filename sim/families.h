// SPDX-License-Identifier: GPL-3.0-or-later
// Copyright (C) 2026 The setzirn developers
// zirnsim: the board families, one row each. What the command line calls a
// board, how large its images and its configuration memory are, where each
// slot's image lies and which model serves it are all read from here.
#ifndef ZIRNSIM_FAMILIES_H
#define ZIRNSIM_FAMILIES_H

#include "settings.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zirnsim {

// Persistent configuration memory sizes.
inline constexpr size_t kKorvelFlashSize = 1U << 20;    // 8 Mbit byte-wide flash
inline constexpr size_t kLundraFlashSize = 2U << 20;    // 16 Mbit behind the controller
inline constexpr size_t kPellanDeviceSize = 512U << 10; // one EPCS4 per slot
inline constexpr size_t kPellanMemorySize = 4 * kPellanDeviceSize;
// Boards the tool does not serve still get a page of memory, so that every
// board of a rack has the same files.
inline constexpr size_t kPlainMemorySize = 4096;

// The model that serves a family (make_board builds it).
enum class ModelKind : uint8_t { Korvel, Lundra, Pellan, Plain };

struct BoardFamily {
    uint32_t type;         // the board type the driver reports
    std::string_view kind; // the name zirnsim's command line gives it
    uint32_t image_size;   // the bytes of a module image the tool expects; 0: none known
    size_t memory_size;    // configuration memory
    size_t slot_stride;    // slot k's image begins at k * slot_stride; 0: no images
    ModelKind model;
    // From which master version (option `master`) on the board keeps every
    // image byte bit-mirrored (0: never).
    int mirrored_from_version = 0;
};

inline constexpr std::array<BoardFamily, 5> kBoardFamilies = {{
    {.type = 0,
     .kind = "korvel-10k10",
     .image_size = 14751,
     .memory_size = kKorvelFlashSize,
     .slot_stride = 14751,
     .model = ModelKind::Korvel},
    {.type = 1,
     .kind = "korvel-10k20",
     .image_size = 28941,
     .memory_size = kKorvelFlashSize,
     .slot_stride = 28941,
     .model = ModelKind::Korvel},
    {.type = 2,
     .kind = "dorvak",
     .image_size = 0,
     .memory_size = kPlainMemorySize,
     .slot_stride = 0,
     .model = ModelKind::Plain},
    // Layout B of the controller (master version 2.0 on) stores the words as
    // the host mirrored them.
    {.type = 3,
     .kind = "lundra",
     .image_size = 158224,
     .memory_size = kLundraFlashSize,
     .slot_stride = 158224,
     .model = ModelKind::Lundra,
     .mirrored_from_version = 20},
    // One EPCS device per slot.
    {.type = 4,
     .kind = "pellan",
     .image_size = 158224,
     .memory_size = kPellanMemorySize,
     .slot_stride = kPellanDeviceSize,
     .model = ModelKind::Pellan},
}};
static_assert(
    [] {
        for (size_t i = 0; i < kBoardFamilies.size(); ++i) {
            if (kBoardFamilies[i].type != i ||
                4 * kBoardFamilies[i].slot_stride > kBoardFamilies[i].memory_size ||
                kBoardFamilies[i].image_size > kBoardFamilies[i].slot_stride) {
                return false;
            }
        }
        return true;
    }(),
    "one row per type, in order, four slots of images in the memory");

// Every other type: a board the tool does not serve.
inline constexpr BoardFamily kUnservedFamily = {.type = 0,
                                                .kind = "",
                                                .image_size = 0,
                                                .memory_size = kPlainMemorySize,
                                                .slot_stride = 0,
                                                .model = ModelKind::Plain};

constexpr const BoardFamily &family_of(uint32_t type) {
    return type < kBoardFamilies.size() ? kBoardFamilies[type] : kUnservedFamily;
}

// Image sizes the tool expects per board type (10K10, 10K20, DORVAK, LUNDRA, PELLAN).
inline constexpr std::array<uint32_t, kBoardFamilies.size()> kImageSize = [] {
    std::array<uint32_t, kBoardFamilies.size()> sizes{};
    for (size_t i = 0; i < sizes.size(); ++i) {
        sizes[i] = kBoardFamilies[i].image_size;
    }
    return sizes;
}();

constexpr size_t memory_size_for(uint32_t board_type) {
    return family_of(board_type).memory_size;
}

// The master version register of a board that has one: the option `master`,
// by default '2' '1', version 2.1. Throws std::invalid_argument for a value
// beyond 32 bits.
inline constexpr uint32_t kDefaultMasterRegister = 0x3231;
uint32_t master_register(const Settings &settings);

// The version as the tool decodes the register: two ASCII digits or plain
// numbers in its low bytes, 0x3231 and 0x0201 both 21.
constexpr int master_version(uint32_t reg) {
    constexpr uint32_t kAsciiZero = 0x30;
    auto digit = [](uint32_t byte) {
        return static_cast<int>(byte >= kAsciiZero ? byte - kAsciiZero : byte);
    };
    return digit((reg >> 8) & 0xFFU) * 10 + digit(reg & 0xFFU);
}
static_assert(master_version(kDefaultMasterRegister) == 21 && master_version(0x0201) == 21);

// Whether a board of this family with these settings keeps its image bytes
// bit-mirrored (mirror_byte). Throws as master_register does.
bool stores_mirrored(const BoardFamily &family, const Settings &settings);

// LUNDRA boards of layout B keep every image byte with its bits in reverse
// order: bit 0 becomes bit 7.
constexpr uint8_t mirror_byte(uint8_t byte) {
    uint8_t out = 0;
    for (unsigned bit = 0; bit < 8; ++bit) {
        out = static_cast<uint8_t>(out | (((byte >> bit) & 1U) << (7 - bit)));
    }
    return out;
}

} // namespace zirnsim

#endif // ZIRNSIM_FAMILIES_H
